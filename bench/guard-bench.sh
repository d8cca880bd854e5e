#!/usr/bin/env bash
# The cost of the spam guard: a post to a guarded board against the same post
# to a board without guard.conf, measured side by side in one run.
#
#   bench/guard-bench.sh [ROUNDS]        (default 200 posts of each kind)
#
# Cases, interleaved one post of each per round (each post a new text, so the
# duplicate check never refuses one; each program started directly as a web
# server starts a CGI program, the list page it writes after the post
# included):
#   plain        board of 15 articles, no guard.conf
#   guarded      board of 15 articles, every rule on (a form drawn before
#                each post, untimed, as a token posts once; MinSeconds 0; a
#                rate limit that is never reached; a blocklist of 200
#                entries)
#   guarded10k   the same on a board of 10,000 articles whose rate state is
#                full (512 entries): the checks read at most the last 20
#                articles and a bounded state, so this stays as "guarded"
#   moderated    as "guarded", with Moderate on (the article goes to held/)
# Prints the median and 90th percentile wall time per post, the ratio to
# "plain", the extra time per post, and the peak memory (max RSS) of one post
# of each kind. It asserts nothing.
#
# Settings (environment): BUILD_DIR (default build/bench), INKLY_CGI (a built
# program to use instead), BENCH_DIR (parent of the scratch installation,
# default /var/tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
cgi_remote_addr=192.0.2.10
rounds=${1:-200}
cgi_bench_tree guard-bench

# (cgi METHOD QUERY BODY: bench/lib.sh, from $cgi_remote_addr)
board() {  # NAME ARTICLES [GUARD...]
    local name=$1 articles=$2
    shift 2
    mkdir -p "$tree/data/$name"
    cgi POST "" "db=$name&mode=adminsave&cPassword=secret&cPassword2=secret&cMessage=Welcome&cHomeURL=http%3A%2F%2Fexample.com%2F&cHomeTarget=&cBackURL=&cBackTarget=&cLinkTarget=_top&cViewMode=0&cHTMLMode=false&cAdminName=Admin&cAdminEmail=admin%40example.com&cMailToAdmin=false&cTableWidth=600&cArticlesPerPage=15&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must" >/dev/null
    grep -q '^Password=..' "$tree/data/$name/db.conf" || { echo "guard-bench: setting up board $name failed" >&2; exit 1; }
    "$tools/cgi_bench" --make-board "$tree/data/$name" 1 "$articles"
    echo "$articles" >"$tree/data/$name/lastnum.conf"
    if [ $# -gt 0 ]; then printf '%s\n' "$@" >"$tree/data/$name/guard.conf"; fi
}
rules=(FormToken=on MinSeconds=0 MaxAge=86400 Honeypot=on RateLimit=10000/600 MaxLinks=5 Duplicates=on
       Blocklist=on NoFollow=on)
board plain 15
board guarded 15 "${rules[@]}" Moderate=off
board guarded10k 10000 "${rules[@]}" Moderate=off
board moderated 15 "${rules[@]}" Moderate=on
for i in $(seq 1 200); do echo "spamword$i"; done >"$tree/data/blocklist.txt"
echo 'addr:198.51.100.' >>"$tree/data/blocklist.txt"
# A full rate state: 512 posts of other addresses in the window.
now=$(date +%s)
for i in $(seq 1 512); do printf '%016x %s\n' "$i" "$now"; done >"$tree/data/guarded10k/guard.rate"

cases=(plain guarded guarded10k moderated)
# A form's token sends one post: each post draws its form first (not timed).
form_token() {  # CASE
    cgi GET "db=$1&mode=write" "" | sed -n "s/.*name=FormToken value='\([^']*\)'.*/\1/p"
}
[ -n "$(form_token guarded)" ] || { echo "guard-bench: the guarded form has no token" >&2; exit 1; }

body() {  # CASE N TOKEN
    printf 'Name=Visitor&Email=visitor%%40example.com&HomeURL=http%%3A%%2F%%2Fexample.com%%2F&Subject=&FormToken=%s&Text=Hello+there%%2C+post+%s+of+%s%%2C+see+http%%3A%%2F%%2Fexample.com%%2F' \
        "$3" "$2" "$1"
}
post_once() {  # CASE N: microseconds of one post
    local b start end page
    b=$(body "$1" "$2" "$(form_token "$1")")
    start=${EPOCHREALTIME/./}
    page=$(cgi POST "db=$1&mode=writesave" "$b")
    end=${EPOCHREALTIME/./}
    case $page in *'Error !!!'*) echo "guard-bench: post $2 to $1 refused" >&2; exit 1 ;; esac
    echo $((end - start))
}

# Warm-up, then the measured rounds.
for c in "${cases[@]}"; do post_once "$c" 0 >/dev/null; done
declare -A times
for ((r = 1; r <= rounds; r++)); do
    for c in "${cases[@]}"; do times[$c]+="$(post_once "$c" "$r") "; done
done

stat() {  # the median and 90th percentile of the numbers on standard input
    sort -n | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.9)]; print m, p }'
}
rss() {  # CASE: KiB of one post
    local b
    b=$(body "$1" rss "$(form_token "$1")")
    (cd "$tree" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=POST QUERY_STRING="db=$1&mode=writesave" \
        CONTENT_LENGTH=${#b} CONTENT_TYPE=application/x-www-form-urlencoded REMOTE_ADDR=192.0.2.10 \
        "$tools/peak_rss" ./InklyGuestbook.cgi <<<"$b" 3>&1 >/dev/null 2>/dev/null) || true
}

read -r base _ < <(tr ' ' '\n' <<<"${times[plain]}" | grep . | stat)
printf '%-12s %10s %10s %8s %10s %10s\n' case median_us p90_us ratio extra_us max_rss_kib
for c in "${cases[@]}"; do
    read -r med p90 < <(tr ' ' '\n' <<<"${times[$c]}" | grep . | stat)
    printf '%-12s %10d %10d %8.2f %10d %10s\n' "$c" "$med" "$p90" "$(awk -v a="$med" -v b="$base" 'BEGIN { print a / b }')" \
        $((med - base)) "$(rss "$c")"
done
echo "($rounds posts of each, interleaved; $(find "$tree/data/moderated/held" -name '*.dat' | wc -l) held on the moderated board)"
