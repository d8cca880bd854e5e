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

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib/system.sh
. "$here/../lib/system.sh"
# shellcheck source-path=SCRIPTDIR source=../lib/board-checks.sh
. "$here/../lib/board-checks.sh"
load_test_program "$@"

# --- tools ------------------------------------------------------------------------
need_for_test 1 lighttpd:lighttpd curl:curl
load_test_start load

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

# --- setting up the board, 20 articles one after another ----------------------------
password=secret7
if ! set_up_board Load+board "$base" "the board is set up through the admin form (db.conf with a password, no mail)"; then
    results_line
    exit 1
fi

seed_articles "20 articles posted one after another are 1.dat .. 20.dat" "$base" || { results_line; exit 1; }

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
accepted=() refused=() unanswered=() views_ok=0 views_bad=0 deletes_ok=0 deletes_bad=0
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
                post_accepted "$marker" "$resp"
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
check_board 'P[0-9]*Q' time-year time-mon time-day time-hour time-min remote-addr remote-host \
    query-name query-text1 query-text2

# --- the access counter -------------------------------------------------------------
check_counter "$work"

stop_servers
check "lighttpd stopped" [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 000 ]

results_line
((failed == 0))
