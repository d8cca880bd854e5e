#!/usr/bin/env bash
# The FastCGI list page through nginx with 1, 2, 4 and 8 workers, beside the
# floor of a FastCGI program (bench/minimal_fastcgi.c: a libfcgi responder
# that writes a page of the list page's size and does nothing else, as many
# processes as there are workers); then the list page's latency while admin
# logins (a yescrypt check each) run beside it, one worker against several.
#
#   bench/workers-bench.sh [BUILD_DIR]      (default build/release)
#
# The installation is the build's `cmake --install` in a temporary folder,
# one board of 15 articles (15 a page, no mail) and one whose password hash
# is yescrypt (the default). The program runs as the docs show for
# spawn-fcgi: INKLY_WORKERS=N in its environment, a unix socket; nginx (one
# event process per two workers, at least one) keeps its connections to
# both programs open (upstream keepalive, fastcgi_keep_conn on).
# Settings (environment): WRK_SECONDS (5), WRK_CONNECTIONS (32), WRK_THREADS
# (4), WRK_RUNS (3: the median and the range of the runs are shown; list and
# floor runs alternate), WORKER_SETS ("1 2 4 8"), LOGIN_WORKERS (4: the N of
# the latency figure). Needs nginx, spawn-fcgi, wrk, curl and the libfcgi
# headers; it asserts nothing.
set -uo pipefail
export LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build/release}" && pwd) || exit 2
export PATH=$PATH:/usr/sbin:/sbin
# shellcheck source=tests/lib/system.sh
. "$root/tests/lib/system.sh"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
need_packages nginx spawn-fcgi wrk curl libfcgi-dev || exit 1
seconds=${WRK_SECONDS:-5} conns=${WRK_CONNECTIONS:-32} threads=${WRK_THREADS:-4} runs=${WRK_RUNS:-3}
read -ra worker_sets <<< "${WORKER_SETS:-1 2 4 8}"
login_workers=${LOGIN_WORKERS:-4}
cpus=$(nproc)

installed_site workers-bench
run=$work/run
mkdir -p "$site/data/Bench" "$site/data/Login" "$run"

# (cgi METHOD QUERY BODY: bench/lib.sh, one CGI run of the program in $tree,
# for the set-up)
tree=$site
settings="cMessage=Bench&cHomeURL=&cHomeTarget=&cBackURL=&cBackTarget=&cLinkTarget=&cViewMode=0&cHTMLMode=false&cAdminName=A&cAdminEmail=a%40example.com&cMailToAdmin=false&cTableWidth=600&cArticlesPerPage=15&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must"
for board in Bench Login; do
    cgi POST "" "db=$board&mode=adminsave&cPassword=secret&cPassword2=secret&$settings" > /dev/null
done
for i in $(seq 1 15); do
    cgi POST "db=Bench&mode=writesave" "Name=Visitor+$i&Email=v%40example.com&Text=An+article+of+a+few+words+number+$i%0D%0Aand+a+second+line." > /dev/null
done
[[ $(cat "$site/data/Bench/lastnum.conf" 2> /dev/null) == 15 ]] || { echo "the board was not set up" >&2; exit 1; }
grep -q '^Password=[$]y[$]' "$site/data/Login/db.conf" || { echo "the login board has no yescrypt hash" >&2; exit 1; }
list_bytes=$(cgi GET db=Bench "" | wc -c)
cc -O2 -DPAGE_BYTES="$list_bytes" -o "$run/floor.fcgi" "$here/minimal_fastcgi.c" -lfcgi || exit 1
chown -R "$user:$group" "$site/data" "$run"
# (the files the program keeps are those changed two seconds or more before)
sleep 3

cat > "$run/login.lua" << 'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "db=Login&mode=admin&password=secret"
LUA

# serve N: nginx, the guestbook with N workers and the floor with N processes.
serve() {
    local n=$1 try events=$((($1 + 1) / 2))
    for ((try = 0; try < 5; try++)); do
        port=$(free_port) || return 1
        rm -f "$run/guestbook.sock" "$run/floor.sock"
        nginx_http="upstream kept { server unix:$run/guestbook.sock; keepalive 64; }"
        nginx_conf "$run" "$site" "127.0.0.1:$port" "$run/error.log" 1024 "fastcgi_pass unix:$run/guestbook.sock;"
        nginx_http=
        sed -i "s/^worker_processes 1;/worker_processes $events;/" "$run/nginx.conf"
        chown -R "$user:$group" "$run" 2> /dev/null
        sed -i "s|^        location = /InklyGuestbook.cgi {|        location = /floor { include /etc/nginx/fastcgi_params; fastcgi_pass unix:$run/floor.sock; }\n        location = /kept { include /etc/nginx/fastcgi_params; fastcgi_keep_conn on; fastcgi_pass kept; }\n&|" "$run/nginx.conf"
        local -a owner=()
        ((EUID == 0)) && owner=(-u "$user" -g "$group" -U "$user" -G "$group")
        in_background env -i PATH=/usr/bin:/bin INKLY_WORKERS="$n" INKLY_SENDMAIL=/nonexistent \
            spawn-fcgi -n -s "$run/guestbook.sock" -M 0660 "${owner[@]}" -d "$site" -- "$site/InklyGuestbook.cgi" \
            >> "$run/output.log" 2>&1
        in_background env -i FLOOR_PROCS="$n" spawn-fcgi -n -s "$run/floor.sock" -M 0660 "${owner[@]}" \
            -- "$run/floor.fcgi" >> "$run/output.log" 2>&1
        wait_socket "$run/guestbook.sock" && wait_socket "$run/floor.sock"
        nginx_start "$run" "$run/error.log" "$run/output.log"
        wait_ready "$port" && [[ $(http_status "$port" "/InklyGuestbook.cgi?db=Bench") == 200 ]] && return 0
        stop_servers
    done
    return 1
}

# wrk_line URL [ARGS...]: "requests/s p50 p99 errors" of one wrk run.
wrk_line() {
    local url=$1
    shift
    wrk --latency "$@" "$url" | awk '
    function msec(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = msec($2) } /^ +99%/ { p99 = msec($2) }
    /Requests\/sec/ { r = $2 } /Non-2xx/ { e += $NF } /Socket errors/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %d\n", r, p50, p99, e }'
}
# summary FILE: "median (range lo-hi)" of the first column, and the errors.
summary() {
    sort -n "$1" | awk '{ a[NR] = $1; e += $4 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%8.0f (%6.0f-%6.0f) %d", m, a[1], a[NR], e }'
}
median_of() { sort -n "$1" | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "machine: $cpus cores ($(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), shared; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "data on: $(df -T "$site/data" | awk 'NR == 2 { print $2 }'); list page $list_bytes bytes, 15 articles"
echo "wrk: $conns connections, $threads threads, ${seconds} s a run, $runs runs each, list and floor alternating"
echo "(list and floor: a connection to the program per request, as nginx does by default; kept:"
echo " the list page over connections nginx keeps open, fastcgi_keep_conn on)"
printf '%-8s %-26s %-26s %-7s %-26s\n' workers "list req/s (range) err" "floor req/s (range) err" "l/floor" "kept list req/s (range) err"
for n in "${worker_sets[@]}"; do
    serve "$n" || { echo "the servers do not start" >&2; tail "$run/"*.log >&2; exit 1; }
    : > "$run/list.runs"
    : > "$run/floor.runs"
    : > "$run/kept.runs"
    for ((r = 0; r < runs; r++)); do
        wrk_line "http://127.0.0.1:$port/InklyGuestbook.cgi?db=Bench" -t"$threads" -c"$conns" -d"${seconds}s" >> "$run/list.runs"
        wrk_line "http://127.0.0.1:$port/floor" -t"$threads" -c"$conns" -d"${seconds}s" >> "$run/floor.runs"
        wrk_line "http://127.0.0.1:$port/kept?db=Bench" -t"$threads" -c"$conns" -d"${seconds}s" >> "$run/kept.runs"
    done
    printf '%-8s %-26s %-26s %-7.2f %-26s\n' "$n" "$(summary "$run/list.runs")" "$(summary "$run/floor.runs")" \
        "$(awk -v a="$(median_of "$run/list.runs")" -v b="$(median_of "$run/floor.runs")" 'BEGIN { print a / b }')" \
        "$(summary "$run/kept.runs")"
    stop_servers
done

echo
echo "list page latency while admin logins run beside it (2 connections posting the password"
echo "of a yescrypt board; the list page: 8 connections, 2 threads, $((seconds * 2)) s; median of $runs runs):"
printf '%-8s %-12s %-12s %-14s %s\n' workers "list p50 ms" "list p99 ms" "list req/s" "logins/s"
for n in 1 "$login_workers"; do
    serve "$n" || { echo "the servers do not start" >&2; exit 1; }
    : > "$run/lat.runs"
    : > "$run/login.runs"
    for ((r = 0; r < runs; r++)); do
        wrk_line "http://127.0.0.1:$port/InklyGuestbook.cgi" -t1 -c2 -d"$((seconds * 2))s" -s "$run/login.lua" \
            >> "$run/login.runs" &
        logins=$!
        wrk_line "http://127.0.0.1:$port/InklyGuestbook.cgi?db=Bench" -t2 -c8 -d"$((seconds * 2))s" >> "$run/lat.runs"
        wait "$logins"
    done
    printf '%-8s %-12s %-12s %-14s %s\n' "$n" "$(awk '{ print $2 }' "$run/lat.runs" | sort -n | sed -n "$(((runs + 1) / 2))p")" \
        "$(awk '{ print $3 }' "$run/lat.runs" | sort -n | sed -n "$(((runs + 1) / 2))p")" \
        "$(median_of "$run/lat.runs" | awk '{ printf "%.0f", $1 }')" "$(median_of "$run/login.runs" | awk '{ printf "%.0f", $1 }')"
    stop_servers
done
