#!/usr/bin/env bash
# The cost of a list page by its place on a large board with the pager: the
# first page, a page in the middle and the last page of a board of 100,000
# articles, measured side by side in one run (one CGI process a request).
#
#   bench/pager-bench.sh [ROUNDS] [ARTICLES]   (default 300 rounds, 100000 articles)
#
# A page's place is arithmetic (page p starts at lastnum - (p-1) * per page),
# so the middle and the last page should cost what the first costs: the walk
# reads the articles shown and no others.  Prints cgi_bench's line per case
# (median, 10th and 90th percentile microseconds, peak KiB, failures) and the
# ratio of each median to the first page's.  It asserts nothing.
#
# Settings (environment): BUILD_DIR (default build/bench), INKLY_CGI (a built
# program to use instead), BENCH_DIR (parent of the scratch installation,
# default /var/tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=${1:-300}
articles=${2:-100000}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
cgi_bench_tree pager-bench
mkdir -p "$tree/data/Big"

# A set-up board (the DES hash of "secret" with the salt Vw), 15 a page.
printf 'Password=VwNVJ21WuDLAs\nMailToAdmin=false\nArticlesPerPage=15\nPager=yes\n' >"$tree/data/Big/db.conf"
"$tools/cgi_bench" --make-board "$tree/data/Big" 1 "$articles"
echo "$articles" >"$tree/data/Big/lastnum.conf"

middle=$((articles / 2))
last=$((articles - (articles - 1) / 15 * 15))
cases=$tree/cases
{
    printf 'first\t./InklyGuestbook.cgi\tGET\tdb=Big\t-\n'
    printf 'middle\t./InklyGuestbook.cgi\tGET\tdb=Big&Num=%d\t-\n' "$middle"
    printf 'last\t./InklyGuestbook.cgi\tGET\tdb=Big&Num=%d\t-\n' "$last"
} >"$cases"
out=$(cd "$tree" && "$tools/cgi_bench" "$rounds" "$cases" "$tools/peak_rss")
echo "$out"
base=$(awk '$1 == "first" { print $2 }' <<<"$out")
awk -v base="$base" '{ printf "%-8s %.2f of the first page\n", $1, $2 / base }' <<<"$out"
echo "($rounds requests of each, interleaved; a board of $articles articles)"
