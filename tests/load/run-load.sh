#!/bin/bash
# The guestbook under load through lighttpd (mod_cgi) on a loopback port.
#
#   tests/load/run-load.sh BUILD_DIR
#
# A fresh installation in a temporary folder gets one board (password set
# through the admin form, no mail) and 20 articles posted one after another.
# Then 200 posts, 200 list views and the deletion of those 20 articles are sent
# at the same moment by a small threaded client (load_client.cpp, compiled
# here). Afterwards:
#   - every post that got its list page is stored exactly once, under the number
#     its list page starts at, and every refused post is stored nowhere;
#   - the deleted articles are gone, numbers are unique and lastnum.conf equals
#     the number of accepted posts; no temporary file is left;
#   - no list page showed a broken (half-written) article, every page is whole;
#   - count.conf equals the number of list pages served, and the Access numbers
#     the pages showed are exactly 1..count.conf, each once.
#
# As root, lighttpd and so the program run as the system user "inkly-test"
# (created when missing); missing lighttpd/curl are installed with apt-get.
# Otherwise they run as the caller, and missing packages skip the test (77).
# KEEP=1 keeps the temporary folder.
set -uo pipefail
export LC_ALL=C

(($# >= 1)) || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
program=$build/InklyGuestbook.cgi
[[ -x $program ]] || { echo "no program at $program"; echo "0 passed, 1 failed"; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PATH=$PATH:/usr/sbin:/sbin
# shellcheck source-path=SCRIPTDIR source=../lib/system.sh
. "$here/../lib/system.sh"
cd /

say() { printf '%s\n' "$*"; }
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

# --- tools ------------------------------------------------------------------------
need_for_test 1 lighttpd:lighttpd curl:curl
cxx=${CXX:-c++}
command -v "$cxx" > /dev/null || { say "no C++ compiler ($cxx); skipping"; say "0 passed, 0 failed, 1 skipped"; exit 77; }

test_user
work_dir load

client=$work/load_client
if ! "$cxx" -std=c++20 -O2 -pthread -o "$client" "$here/load_client.cpp" 2> "$work/compile.log"; then
    bad "the load client compiles" "$(head -5 "$work/compile.log")"
    results_line
    exit 1
fi

# --- the installation -------------------------------------------------------------
board=Load
inst=$work/inst
data=$inst/data/$board
minimal_site "$inst" "$program"
mkdir -p "$data" "$work/run"
chown -R "$user:$group" "$inst" "$work/run"

start_server() {
    local port=$1 conf=$work/run/lighttpd.conf
    # A mail attempt would show as an error page: the board sends no mail.
    lighttpd_conf "$conf" "$inst" "$port" "$work/run/error.log" data "INKLY_SENDMAIL=$inst/no-such-mailer"
    # Room for every request of the load at once.
    cat >> "$conf" << EOF
server.max-connections = 2048
server.max-fds = 8192
server.listen-backlog = 2048
EOF
    lighttpd_start "$conf" "$work/run/output.log"
}

if ! start_on_free_port 5 start_server; then
    bad "lighttpd starts on a loopback port" "$(tail -5 "$work/run/error.log" "$work/run/output.log" 2> /dev/null)"
    results_line
    exit 1
fi
ok "lighttpd runs as $user on 127.0.0.1:$port"
base=http://127.0.0.1:$port/InklyGuestbook.cgi

# Every page that ends with the list page (list views, and the pages after a
# post, a delete and an admin save) is kept in $pages/, to count the list pages
# served and read their Access numbers.
pages=$work/pages
mkdir -p "$pages"
# send NAME CURL-ARGS...: one request; the page lands in $pages/NAME, the status in $code.
send() {
    local name=$1
    shift
    code=$(curl -s --max-time 30 -o "$pages/$name" -w '%{http_code}' "$@") || code=000
}
is_list_page() { grep -a -q 'Access : [0-9]' "$1" && grep -a -q -F '<!-- listtail template -->' "$1"; }
is_error_page() { grep -a -q -F 'Error !!!' "$1"; }

# --- setting up the board, 20 articles one after another ----------------------------
password=secret7
send setup --data "db=$board&mode=adminsave&cPassword=$password&cPassword2=$password&cMessage=Load+board&cHomeURL=&cHomeTarget=&cBackURL=&cBackTarget=&cLinkTarget=&cViewMode=0&cHTMLMode=false&cAdminName=Admin&cAdminEmail=admin%40example.com&cMailToAdmin=false&cTableWidth=600&cArticlesPerPage=0&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must" "$base"
if [[ $code == 200 ]] && is_list_page "$pages/setup" && ! is_error_page "$pages/setup" &&
    grep -q '^Password=..' "$data/db.conf" && grep -qx 'MailToAdmin=false' "$data/db.conf"; then
    ok "the board is set up through the admin form (db.conf with a password, no mail)"
else
    bad "the board is set up through the admin form" "status $code" "$(tr '\n' ' ' < "$pages/setup" | head -c 400)"
    results_line
    exit 1
fi

seed_ok=1
for i in $(seq -w 1 20); do
    send "seed$i" --data "db=$board&mode=writesave&Name=Seed+S${i}Z&Text=seed+text+S${i}Z" "$base"
    if [[ $code != 200 ]] || ! is_list_page "$pages/seed$i" || is_error_page "$pages/seed$i" ||
        ! grep -q "S${i}Z" "$data/$((10#$i)).dat" 2> /dev/null; then
        seed_ok=
        bad "seed article $i stored as $((10#$i)).dat" "status $code" "$(tr '\n' ' ' < "$pages/seed$i" | head -c 300)"
        break
    fi
done
[[ -n $seed_ok ]] && ok "20 articles posted one after another are 1.dat .. 20.dat"
[[ -n $seed_ok ]] || { results_line; exit 1; }

# --- 200 posts, 200 list views and 20 deletions at once ------------------------------
reqs=$work/requests
: > "$reqs.unsorted"
for i in $(seq -w 1 200); do
    # A unique marker P<i>Q in the name and in both lines of the comment.
    printf 'POST\t/InklyGuestbook.cgi?db=%s&mode=writesave\tName=Visitor+P%sQ&Email=v%s%%40example.com&Text=load+P%sQ+first%%0D%%0Asecond+line+P%sQ\n' \
        "$board" "$i" "$i" "$i" "$i" >> "$reqs.unsorted"
    printf 'GET\t/InklyGuestbook.cgi?db=%s&mode=list\n' "$board" >> "$reqs.unsorted"
done
for i in $(seq 1 20); do
    printf 'POST\t/InklyGuestbook.cgi\tdb=%s&mode=delete&Num=%d&password=%s\n' "$board" "$i" "$password" >> "$reqs.unsorted"
done
shuf "$reqs.unsorted" > "$reqs" 2> /dev/null || cp "$reqs.unsorted" "$reqs"
nreq=$(wc -l < "$reqs")
out=$work/responses
mkdir -p "$out"
chmod 755 "$out"
timeout 100 "$client" "$port" "$reqs" "$out"
rc=$?
check "the client sent $nreq requests at once and every one was answered (client status $rc)" [ "$rc" = 0 ]

# Sort the answers. A response file holds the status line, headers and page.
accepted=() refused=() views_ok=0 views_bad=0 deletes_ok=0 deletes_bad=0
declare -A post_number=()  # marker -> number the post's list page starts at
post_page_bad=()
for ((i = 0; i < nreq; i++)); do
    line=$(sed -n "$((i + 1))p" "$reqs")
    resp=$out/$i.resp
    status=$(head -n 1 "$resp" | tr -d '\r' | awk '{print $2}')
    cp "$resp" "$pages/load$i"
    case $line in
        *mode=writesave*)
            marker=$(grep -o 'P[0-9]*Q' <<< "$line" | head -n 1)
            if [[ $status == 200 ]] && is_list_page "$resp" && ! is_error_page "$resp"; then
                accepted+=("$marker")
                # The page after a post starts at the new article: its first
                # article is this post.
                first=$(grep -a -o -m 1 '<!-- Physical number [0-9]* -->' "$resp" | grep -o '[0-9]*')
                block=$(awk '/<!-- Physical number/{n++} n==1{print} n==1 && /<\/table>/{exit}' "$resp")
                if [[ -n $first ]] && grep -q -F "$marker" <<< "$block"; then
                    post_number[$marker]=$first
                else
                    post_page_bad+=("$marker (first article ${first:-none})")
                fi
            else
                refused+=("$marker:$status")
            fi
            ;;
        *mode=delete*)
            if [[ $status == 200 ]] && is_list_page "$resp" && ! is_error_page "$resp"; then
                deletes_ok=$((deletes_ok + 1))
            else
                deletes_bad=$((deletes_bad + 1))
            fi
            ;;
        *)
            if [[ $status == 200 ]] && is_list_page "$resp" && ! is_error_page "$resp"; then
                views_ok=$((views_ok + 1))
            else
                views_bad=$((views_bad + 1))
            fi
            ;;
    esac
done
say "     (${#accepted[@]} posts accepted, ${#refused[@]} refused; $views_ok list views; $deletes_ok deletions)"
check "every list view under load showed the whole list page" [ "$views_bad" = 0 -a "$views_ok" = 200 ]
check "every deletion under load showed the list page" [ "$deletes_bad" = 0 -a "$deletes_ok" = 20 ]
if ((${#refused[@]} == 0)); then
    ok "all 200 posts were accepted"
else
    bad "all 200 posts were accepted" "refused (marker:status): ${refused[*]:0:10}" \
        "first refused page: $(tr '\n' ' ' < "$out/$(grep -n -F "${refused[0]%%:*}" "$reqs" | head -n 1 | cut -d: -f1 | awk '{print $1-1}').resp" | head -c 400)"
fi
if ((${#post_page_bad[@]} == 0)); then
    ok "the list page after every accepted post starts at that post"
else
    bad "the list page after every accepted post starts at that post" "${post_page_bad[@]:0:10}"
fi

# --- what is on disk --------------------------------------------------------------
# marker -> the article files holding it
declare -A files_of=()
for f in "$data"/*.dat; do
    [[ -e $f ]] || continue
    while read -r m; do
        [[ -n $m ]] && files_of[$m]+="$(basename "$f") "
    done < <(grep -a -o '[PS][0-9]*[QZ]' "$f" | sort -u)
done
stored_bad=()
for m in "${accepted[@]}"; do
    want="${post_number[$m]:-?}.dat "
    [[ ${files_of[$m]:-} == "$want" ]] || stored_bad+=("$m in [${files_of[$m]:-nowhere}], page said $want")
done
if ((${#stored_bad[@]} == 0)); then
    ok "every accepted post is stored exactly once, as the article its page showed"
else
    bad "every accepted post is stored exactly once" "${stored_bad[@]:0:10}"
fi
ghost=()
for r in "${refused[@]}"; do
    m=${r%%:*}
    [[ -n ${files_of[$m]:-} ]] && ghost+=("$m in ${files_of[$m]}")
done
check "no refused post left an article" [ "${#ghost[@]}" = 0 ]
left=()
for i in $(seq -w 1 20); do
    [[ -e $data/$((10#$i)).dat || -n ${files_of[S${i}Z]:-} ]] && left+=("$i")
done
if ((${#left[@]} == 0)); then
    ok "the 20 deleted articles are gone"
else
    bad "the 20 deleted articles are gone" "still there: ${left[*]}"
fi

numbers=$(printf '%s\n' "${post_number[@]}" | sort -n)
dups=$(uniq -d <<< "$numbers" | tr '\n' ' ')
check "the accepted posts got different numbers${dups:+ (shared: $dups)}" [ -z "$dups" ]
total=$((20 + ${#accepted[@]}))
last=$(tr -d '\n' < "$data/lastnum.conf" 2> /dev/null)
check "lastnum.conf ($last) equals the number of accepted posts ($total)" [ "$last" = "$total" ]
expected_files=$(seq 21 "$total" | sed 's/$/.dat/' | sort)
actual_files=$(cd "$data" && find . -maxdepth 1 -name '*.dat' -printf '%P\n' | sort)
check "the board holds exactly the articles 21..$total" [ "$expected_files" = "$actual_files" ]
incomplete=()
for f in "$data"/*.dat; do
    [[ -e $f ]] || continue
    for k in time-year time-mon time-day time-hour time-min remote-addr remote-host query-name query-text1 query-text2; do
        grep -a -q "^$k=" "$f" || { incomplete+=("$(basename "$f"): no $k"); break; }
    done
    # The line feed after the comment ends its last line: a whole article ends
    # with the second comment line, marker included, and a line feed.
    [[ $(tail -c 1 "$f" | od -An -c | tr -d ' ') == '\n' ]] &&
        tail -n 1 "$f" | grep -a -q -x 'query-text2=second line P[0-9]*Q' ||
        incomplete+=("$(basename "$f"): does not end with the whole last comment line")
done
if ((${#incomplete[@]} == 0)); then
    ok "every article file is complete"
else
    bad "every article file is complete" "${incomplete[@]:0:10}"
fi
temps=$(cd "$inst/data" && find . -name '*.??????' | tr '\n' ' ')
check "no temporary file is left in data/${temps:+ ($temps)}" [ -z "$temps" ]

broken=$(grep -a -l -F 'This article is brocken' "$pages"/* 2> /dev/null | wc -l)
check "no list page showed a half-written article ($broken did)" [ "$broken" = 0 ]

# --- the access counter -------------------------------------------------------------
served=0
: > "$work/access"
for f in "$pages"/*; do
    if is_list_page "$f" && ! is_error_page "$f"; then
        served=$((served + 1))
        grep -a -o 'Access : [0-9]*' "$f" | head -n 1 | awk '{print $3}' >> "$work/access"
    fi
done
count=$(tr -d '\n' < "$data/count.conf" 2> /dev/null)
check "count.conf ($count) equals the number of list pages served ($served)" [ "$count" = "$served" ]
if [[ $(sort -n "$work/access") == "$(seq 1 "$served")" ]]; then
    ok "the list pages showed the Access numbers 1..$served, each once"
else
    bad "the list pages showed the Access numbers 1..$served, each once" \
        "repeated: $(sort -n "$work/access" | uniq -d | head -n 10 | tr '\n' ' ')"
fi

stop_servers
check "lighttpd stopped" [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 000 ]

results_line
((failed == 0))
