#!/bin/bash
# Two web servers on one installation, as an installation that grows past one
# server runs: lighttpd with the program as a FastCGI server (mod_fastcgi
# starting two long-lived processes) and nginx with fcgiwrap running the
# program as CGI, each on its own loopback port, both on the same data/.
#
#   tests/scaling/run-scaling.sh BUILD_DIR
#
# A fresh installation gets one board (set up through the admin form on
# lighttpd, no mail) and 20 articles, posted alternately through both
# servers. Then posts, list views and the deletion of those 20 articles go to
# both servers at the same moment (tests/load/load_client.cpp, one client per
# server, compiled here), while `inkly import` brings IMPORTS (default 500)
# articles into the same board. Afterwards:
#   - every post that got its list page, from either server, is stored exactly
#     once, under the number its page starts at; a post the program refused
#     is stored nowhere; every imported article is stored exactly once, and
#     no number holds two articles (the servers' processes and the import
#     take one lock, on the regular file data/<board>/.lock, which stays);
#   - the deleted articles are gone, numbers are unique, lastnum.conf equals
#     the number of accepted posts, every article file is whole, no temporary
#     file is left, and no page showed a half-written article;
#   - count.conf equals the list pages both servers served, and the Access
#     numbers shown are 1..count.conf, each once (the counter's lock holds
#     across the servers' processes);
#   - lighttpd's FastCGI processes are the same before and after the load.
#
# As root the servers run as the system user "inkly-test" (created when
# missing) and missing packages are installed; otherwise they run as the
# caller, and missing packages skip the test (exit status 77).
# POSTS (default 150) posts and as many views go to each server.
# KEEP=1 keeps the temporary folder.
set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/system.sh
. "$here/../lib/system.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/board-checks.sh
. "$here/../lib/board-checks.sh"
load_test_program "$@"
posts=${POSTS:-150}
[[ $posts =~ ^[1-9][0-9]*$ ]] || { echo "POSTS must be a number"; exit 2; }
imports=${IMPORTS:-500}
[[ $imports =~ ^[0-9]+$ ]] || { echo "IMPORTS must be a number"; exit 2; }
inkly=$build/tools/inkly/inkly

# --- tools ------------------------------------------------------------------------
need_for_test 1 lighttpd:lighttpd nginx:nginx fcgiwrap:fcgiwrap curl:curl
load_test_start scaling

# --- the installation and the two servers -------------------------------------------
board=Shared
inst=$work/inst
data=$inst/data/$board
run=$work/run
minimal_site "$inst" "$program"
mkdir -p "$data" "$run/tmp"
chown -R "$user:$group" "$inst" "$run"
# A mail attempt would show as an error page: the board sends no mail.
mailer=$inst/no-such-mailer

# lighttpd serving the program over FastCGI: it starts two processes of the
# program on a unix socket of its own (bin-path) and hands each request to
# one of them; a request's settings travel as its variables.
conf_lighttpd() {
    local pair marker_env=
    for pair in "${run_marker[@]}"; do marker_env+="\"${pair%%=*}\" => \"${pair#*=}\", "; done
    cat > "$run/lighttpd.conf" << EOF
server.modules = ( "mod_access", "mod_setenv", "mod_fastcgi" )
server.document-root = "$inst"
server.bind = "127.0.0.1"
server.port = $1
server.errorlog = "$run/lighttpd-error.log"
server.max-connections = 2048
server.max-fds = 8192
server.listen-backlog = 2048
mimetype.assign = ( ".html" => "text/html; charset=utf-8", ".gif" => "image/gif" )
setenv.add-environment = ( "INKLY_SENDMAIL" => "$mailer", $marker_env"PATH" => "/usr/bin:/bin" )
\$HTTP["url"] =~ "^/(data|tools)(/|\$)" { url.access-deny = ( "" ) }
fastcgi.server = ( "/InklyGuestbook.cgi" => ( (
    "socket" => "$run/guestbook.sock",
    "bin-path" => "$inst/InklyGuestbook.cgi",
    "bin-environment" => ( $marker_env"PATH" => "/usr/bin:/bin" ),
    "max-procs" => 2,
    "check-local" => "disable"
) ) )
EOF
}

# nginx passing each request to fcgiwrap, which runs the program as CGI.
conf_nginx() {
    nginx_conf "$run" "$inst" "127.0.0.1:$1 backlog=2048" "$run/nginx-error.log" 2048 \
        "fastcgi_param SCRIPT_FILENAME \$document_root/InklyGuestbook.cgi;" "fastcgi_param INKLY_SENDMAIL $mailer;" \
        "fastcgi_read_timeout 60s;" "fastcgi_pass unix:$run/fcgiwrap.sock;"
}

# start_both: both servers on two free ports ($light_port, $nginx_port), up
# to three tries; 1 when none worked, with every server stopped.
start_both() {
    local try i
    for ((try = 1; try <= 3; try++)); do
        light_port=$(free_port) && nginx_port=$(free_port) || return 1
        [[ $light_port != "$nginx_port" ]] || continue
        conf_lighttpd "$light_port"
        conf_nginx "$nginx_port"
        chown -R "$user:$group" "$run"
        rm -f "$run"/guestbook.sock* "$run/fcgiwrap.sock"
        lighttpd_start "$run/lighttpd.conf" "$run/output.log"
        light_pid=${server_pids[-1]}
        in_background "${as_user[@]}" fcgiwrap -c 8 -s "unix:$run/fcgiwrap.sock" >> "$run/output.log" 2>&1
        for ((i = 0; i < 100; i++)); do
            [[ -S $run/fcgiwrap.sock ]] && break
            sleep 0.1
        done
        nginx_start "$run" "$run/nginx-error.log" "$run/output.log"
        wait_ready "$light_port" && wait_ready "$nginx_port" && return 0
        stop_servers
    done
    return 1
}
if ! start_both; then
    bad "lighttpd (FastCGI) and nginx (fcgiwrap) start on loopback ports" \
        "$(tail -n 5 "$run"/*.log 2> /dev/null)"
    results_line
    exit 1
fi
ok "lighttpd (FastCGI) on 127.0.0.1:$light_port and nginx (fcgiwrap, CGI) on 127.0.0.1:$nginx_port, as $user"
light=http://127.0.0.1:$light_port/InklyGuestbook.cgi
ngx=http://127.0.0.1:$nginx_port/InklyGuestbook.cgi

# The program's processes lighttpd started: "PID EXE" lines, sorted.
fastcgi_processes() {
    local p
    for p in $(ps -o pid= --ppid "$light_pid" 2> /dev/null); do
        printf '%s %s\n' "$p" "$(readlink "/proc/$p/exe" 2> /dev/null)"
    done | sort
}

pages=$work/pages
mkdir -p "$pages"

# --- the board, and 20 articles through both servers --------------------------------
password=secret7
if ! set_up_board Shared+board "$light" "the board is set up through the admin form on lighttpd (FastCGI)" \
    "$run/lighttpd-error.log"; then
    results_line
    exit 1
fi
send seen-by-nginx "$ngx?db=$board"
if [[ $code == 200 ]] && is_list_page "$pages/seen-by-nginx" && grep -a -q -F 'Shared board' "$pages/seen-by-nginx"; then
    ok "nginx (fcgiwrap) serves the same board"
else
    bad "nginx (fcgiwrap) serves the same board" "status $code" "$(tr '\n' ' ' < "$pages/seen-by-nginx" | head -c 400)"
    results_line
    exit 1
fi

seed_articles "20 articles posted alternately through both servers are 1.dat .. 20.dat" "$light" "$ngx" ||
    { results_line; exit 1; }
processes_before=$(fastcgi_processes)
if [[ $(grep -c -F " $inst/InklyGuestbook.cgi" <<< "$processes_before") == 2 ]]; then
    ok "lighttpd runs two FastCGI processes of the program"
else
    bad "lighttpd runs two FastCGI processes of the program" "children of lighttpd: ${processes_before:-none}"
fi

# --- posts, views and deletions to both servers at once ----------------------------
# requests FILE SERVER FIRST-DELETION: $posts posts (markers P<server><i>Q),
# $posts list views and the deletion of the seed articles FIRST-DELETION,
# FIRST-DELETION+2, ... (the odd ones on one server, the even ones on the
# other), shuffled.
requests() {
    local file=$1 tag=$2 first=$3 i
    : > "$file.unsorted"
    for ((i = 1; i <= posts; i++)); do
        printf 'POST\t/InklyGuestbook.cgi?db=%s&mode=writesave\tName=Visitor+P%s%dQ&Email=v%%40example.com&Text=load+P%s%dQ+first%%0D%%0Asecond+line+P%s%dQ\n' \
            "$board" "$tag" "$i" "$tag" "$i" "$tag" "$i" >> "$file.unsorted"
        printf 'GET\t/InklyGuestbook.cgi?db=%s&mode=list\n' "$board" >> "$file.unsorted"
    done
    for ((i = first; i <= 20; i += 2)); do
        printf 'POST\t/InklyGuestbook.cgi\tdb=%s&mode=delete&Num=%d&password=%s\n' "$board" "$i" "$password" >> "$file.unsorted"
    done
    shuf "$file.unsorted" > "$file" 2> /dev/null || cp "$file.unsorted" "$file"
}
requests "$work/requests-lighttpd" L 1
requests "$work/requests-nginx" N 2
# The import: articles with the markers PI<i>Q, in the form the posts' are.
imported=()
: > "$work/import.jsonl"
((imports)) && printf '{"type":"settings","board":"Elsewhere"}\n' > "$work/import.jsonl"
for ((i = 1; i <= imports; i++)); do
    printf '{"type":"article","number":%d,"fields":{"time-year":"2026","time-mon":"1","time-day":"2","time-hour":"3","time-min":"4","remote-addr":"192.0.2.9","remote-host":"","query-name":"Imported PI%dQ","query-text":["load PI%dQ first","second line PI%dQ"]}}\n' \
        "$i" "$i" "$i" "$i" >> "$work/import.jsonl"
    imported+=("PI${i}Q")
done
chmod a+r "$work/import.jsonl"
mkdir -p "$work/out-lighttpd" "$work/out-nginx"
timeout 120 "$client" "$light_port" "$work/requests-lighttpd" "$work/out-lighttpd" &
light_client=$!
timeout 120 "$client" "$nginx_port" "$work/requests-nginx" "$work/out-nginx" &
nginx_client=$!
if ((imports)); then
    sleep 1  # (into the middle of the load)
    timeout 120 "${as_user[@]}" "$inkly" import "$inst" "$board" "$work/import.jsonl" > "$work/import.out" 2>&1 &
    importer=$!
fi
wait "$light_client"
light_rc=$?
wait "$nginx_client"
nginx_rc=$?
check "lighttpd answered every request (client status $light_rc)" [ "$light_rc" = 0 ]
check "nginx answered every request (client status $nginx_rc)" [ "$nginx_rc" = 0 ]
if ((imports)); then
    wait "$importer"
    import_rc=$?
    if ((import_rc == 0)); then
        ok "inkly import brought $imports articles in during the load ($(head -n 1 "$work/import.out"))"
    else
        bad "inkly import brought $imports articles in during the load (status $import_rc)" "$(head -n 3 "$work/import.out")"
    fi
fi

# Sort the answers of both servers.
accepted=() refused=() unanswered=() post_page_bad=()
views_ok=0 views_bad=0 deletes_ok=0 deletes_bad=0
declare -A post_number=()  # marker -> number the post's list page starts at
for server in lighttpd nginx; do
    reqs=$work/requests-$server
    n=$(wc -l < "$reqs")
    for ((i = 0; i < n; i++)); do
        line=$(sed -n "$((i + 1))p" "$reqs")
        resp=$work/out-$server/$i.resp
        status=$(head -n 1 "$resp" | tr -d '\r' | awk '{print $2}')
        cp "$resp" "$pages/$server-$i"
        whole=
        [[ $status == 200 ]] && is_list_page "$resp" && ! is_error_page "$resp" && whole=1
        case $line in
            *mode=writesave*)
                marker=$(grep -o 'P[LN][0-9]*Q' <<< "$line" | head -n 1)
                if [[ -n $whole ]]; then
                    post_accepted "$marker" "$resp"
                elif is_error_page "$resp"; then
                    refused+=("$marker")
                else
                    # (no page of the program: the server's own error)
                    unanswered+=("$marker:$server:$status")
                fi
                ;;
            *mode=delete*)
                if [[ -n $whole ]]; then deletes_ok=$((deletes_ok + 1)); else deletes_bad=$((deletes_bad + 1)); fi
                ;;
            *)
                if [[ -n $whole ]]; then views_ok=$((views_ok + 1)); else views_bad=$((views_bad + 1)); fi
                ;;
        esac
    done
done
say "     (${#accepted[@]} posts accepted, ${#refused[@]} refused by the program, ${#unanswered[@]} without its answer; $views_ok list views; $deletes_ok deletions)"
check "every list view under load, on both servers, showed the whole list page" [ "$views_bad" = 0 -a "$views_ok" = $((2 * posts)) ]
check "every deletion under load showed the list page" [ "$deletes_bad" = 0 -a "$deletes_ok" = 20 ]
if ((${#refused[@]} + ${#unanswered[@]} == 0)); then
    ok "all $((2 * posts)) posts were accepted"
else
    bad "all $((2 * posts)) posts were accepted" "refused: ${refused[*]:0:10}" "unanswered (marker:server:status): ${unanswered[*]:0:10}" \
        "$(tail -n 3 "$run/lighttpd-error.log" "$run/nginx-error.log" 2> /dev/null)"
fi
if ((${#post_page_bad[@]} == 0)); then
    ok "the list page after every accepted post starts at that post"
else
    bad "the list page after every accepted post starts at that post" "${post_page_bad[@]:0:10}"
fi

# --- what is on disk --------------------------------------------------------------
# Posts without the program's answer may or may not be stored: then the count
# of articles is what lastnum.conf says.
check_board 'P[LNI][0-9]*Q' time-year time-mon time-day time-hour time-min remote-addr \
    query-name query-text1 query-text2

lock_file=$data/.lock
if [[ -f $lock_file && ! -L $lock_file ]] && [[ $(stat -c '%U %a %s' "$lock_file") == "$user 644 0" ]]; then
    ok "the board's lock is the regular file data/$board/.lock, the servers' user's, mode 644, empty"
else
    bad "the board's lock is the regular file data/$board/.lock, the servers' user's, mode 644, empty" \
        "$(ls -ld "$lock_file" 2>&1)"
fi

# --- the access counter, across both servers -------------------------------------------
# (the board lock holds across the servers' processes)
check_counter "$work"

processes_after=$(fastcgi_processes)
check "lighttpd's FastCGI processes served the whole load (the same two before and after)" \
    [ "$processes_after" = "$processes_before" ]

stop_servers
check "both servers stopped" [ "$(http_status "$light_port" /)" = 000 -a "$(http_status "$nginx_port" /)" = 000 ]

results_line
((failed == 0))
