#!/usr/bin/env bash
# The cost of HTML mode's nesting cut: a list page of 15 comments of 4,095
# nested <ul> (each just under the 4,096 '<' that are parsed at all) against
# ordinary list pages, measured side by side in one run.
#
#   bench/html-bench.sh [ROUNDS]        (default 300 requests of each case)
#
# Cases, interleaved one request of each per round (bench/cgi_bench.cpp; each
# program started directly, as a web server starts a CGI program):
#   plain    a board of 15 ordinary articles, HTML mode off
#   html     the same articles, HTML mode on
#   nested   HTML mode on, 15 articles whose comments are 4,095 nested <ul>:
#            each is parsed up to 100 open elements and written escaped from
#            there
#   astext   the same 15 comments with HTML mode off: all of each written
#            escaped by the text filter, a page of about the same size with
#            no parse at all (what the page's size costs by itself)
# Prints the median, 10th and 90th percentile wall time per request, the ratio
# to "plain" and to "html", and the peak memory (VmHWM) of one request; the
# targets are "nested" within 3x an ordinary list page and under 8 MiB. It
# asserts nothing.
#
# Settings (environment): BUILD_DIR (default build/bench), INKLY_CGI (a built
# program to use instead), BENCH_DIR (parent of the scratch installation,
# default /var/tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=${1:-300}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
cgi_bench_tree html-bench

# (cgi METHOD QUERY BODY: bench/lib.sh)
board() {  # NAME HTMLMODE: a board of 15 ordinary articles
    local name=$1
    mkdir -p "$tree/data/$name"
    cgi POST "" "db=$name&mode=adminsave&cPassword=secret&cPassword2=secret&cMessage=Welcome&cHomeURL=http%3A%2F%2Fexample.com%2F&cHomeTarget=&cBackURL=&cBackTarget=&cLinkTarget=_top&cViewMode=0&cHTMLMode=$2&cAdminName=Admin&cAdminEmail=admin%40example.com&cMailToAdmin=false&cTableWidth=600&cArticlesPerPage=15&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must" >/dev/null
    grep -q "^HTMLMode=$2\$" "$tree/data/$name/db.conf" || { echo "html-bench: setting up board $name failed" >&2; exit 1; }
    "$tools/cgi_bench" --make-board "$tree/data/$name" 1 15
    echo 15 >"$tree/data/$name/lastnum.conf"
}
board plain false
board html true
board nested true
board astext false
# The nested comments: 4,095 <ul> in lines of 240 (an article line holds at
# most 1,000 bytes; the page joins the lines with blanks).
for n in $(seq 1 15); do
    {
        printf 'time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=127.0.0.1\nremote-host=\n'
        printf 'query-name=Visitor %s\n' "$n"
        awk 'BEGIN { left = 4095; for (line = 1; left > 0; line++) { k = left < 240 ? left : 240; left -= k
                     s = ""; for (i = 0; i < k; i++) s = s "<ul>"; printf "query-text%d=%s\n", line, s } }'
    } >"$tree/data/nested/$n.dat"
    cp "$tree/data/nested/$n.dat" "$tree/data/astext/$n.dat"
done
pages=$(cgi GET db=nested "" | grep -c '<!-- Physical number' || true)
[ "$pages" = 15 ] || { echo "html-bench: the nested list page shows $pages articles, not 15" >&2; exit 1; }

T=$'\t'
cat >"$tools/cases" <<CASES
plain${T}./InklyGuestbook.cgi${T}GET${T}db=plain${T}-
html${T}./InklyGuestbook.cgi${T}GET${T}db=html${T}-
nested${T}./InklyGuestbook.cgi${T}GET${T}db=nested${T}-
astext${T}./InklyGuestbook.cgi${T}GET${T}db=astext${T}-
CASES
echo "HTML mode's nesting cut: $(uname -srm), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "program: $INKLY_CGI; list pages of 15 articles; page bytes: plain $(cgi GET db=plain "" | wc -c)," \
     "html $(cgi GET db=html "" | wc -c), nested $(cgi GET db=nested "" | wc -c), astext $(cgi GET db=astext "" | wc -c)"
(cd "$tree" && "$tools/cgi_bench" "$rounds" "$tools/cases" "$tools/peak_rss") >"$tools/direct"
awk '
{ med[$1] = $2; p10[$1] = $3; p90[$1] = $4; kib[$1] = $5; fail[$1] = $6 }
END {
    printf "%-8s %10s %10s %10s %9s %9s %10s %8s\n", "case", "median_us", "p10_us", "p90_us", "x plain", "x html", "peak_kib", "failed"
    n = split("plain html nested astext", c, " ")
    for (i = 1; i <= n; i++)
        printf "%-8s %10.0f %10.0f %10.0f %9.2f %9.2f %10d %8d\n", c[i], med[c[i]], p10[c[i]], p90[c[i]],
               med[c[i]] / med["plain"], med[c[i]] / med["html"], kib[c[i]], fail[c[i]]
    printf "targets: nested within 3x an ordinary list page (%.2fx plain, %.2fx html); peak under 8192 KiB (%d KiB)\n",
           med["nested"] / med["plain"], med["nested"] / med["html"], kib["nested"]
    printf "the cut itself: nested - astext = %.0f us a page (%.1f us a comment)\n",
           med["nested"] - med["astext"], (med["nested"] - med["astext"]) / 15
}' "$tools/direct"
echo "($rounds requests of each, interleaved)"
