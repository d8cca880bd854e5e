#!/usr/bin/env bash
# Benchmarks of the guestbook against the floor of a process per request.
#
#   bench/run-bench.sh [ROUNDS]        (default 400 requests of each page)
#
# Prints, measured side by side in one run:
#   - per-request wall time (median) of the list page (15 articles), the
#     signing form, a post and the admin form, each program started directly
#     the way a web server starts a CGI program, against a minimal C CGI
#     program (bench/minimal_cgi.c: a header and one line, cc, dynamically
#     linked), and the ratios;
#   - requests per second of the list page and the minimal program through
#     lighttpd (mod_cgi, 127.0.0.1, a free port) with wrk, and the ratio;
#   - the newest list page on boards of 15, 10,000 and 100,000 articles;
#   - peak memory (max RSS) of one request of each kind.
# It asserts nothing; the targets are printed beside the figures.
#
# Settings (environment):
#   BUILD_DIR     build directory of the program (default build/bench)
#   BENCH_CMAKE   extra cmake arguments for that build, e.g.
#                 BENCH_CMAKE='-DCMAKE_EXE_LINKER_FLAGS=-static' BUILD_DIR=build/bench-static
#   INKLY_CGI     use this built program instead of building one
#   BENCH_DIR     parent of the scratch installation (default /var/tmp, a disk:
#                 the fdatasync of every file update costs what it costs there)
#   WRK_SECONDS   length of one wrk run (default 5); WRK_CONNECTIONS (default 4)
#   CGI_BENCH_PRELOAD, NOSYNC_MATCH   a preload library for every program
#                 started, directly and by lighttpd (experiments; bench/nosync.c)
#   BENCH_DIAG=1  also print where the time of one list request goes
#                 (strace -c, the dynamic loader's statistics, perf stat)
# Needs cmake, a C and a C++ compiler, lighttpd and wrk (installed with
# apt-get when missing and run as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=${1:-400}
build=${BUILD_DIR:-$root/build/bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac
wrk_seconds=${WRK_SECONDS:-5}
wrk_conns=${WRK_CONNECTIONS:-4}

need=()
command -v lighttpd >/dev/null || need+=(lighttpd)
command -v wrk >/dev/null || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        apt-get install -y "${need[@]}" >/dev/null || { apt-get update >/dev/null && apt-get install -y "${need[@]}" >/dev/null; }
    else
        echo "run-bench: please install ${need[*]}" >&2
        exit 2
    fi
fi

# --- programs -----------------------------------------------------------
if [ -z "${INKLY_CGI:-}" ]; then
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DINKLY_TESTS=OFF ${BENCH_CMAKE:-} >/dev/null
    cmake --build "$build" -j"$(nproc)" --target InklyGuestbook.cgi >/dev/null
    INKLY_CGI=$build/InklyGuestbook.cgi
fi
tree=$(mktemp -d "${BENCH_DIR:-/var/tmp}/inkly-bench.XXXXXX")
lighttpd_pid=
cleanup() {
    [ -n "$lighttpd_pid" ] && kill "$lighttpd_pid" 2>/dev/null && wait "$lighttpd_pid" 2>/dev/null
    rm -rf "$tree"
}
trap cleanup EXIT
tools=$tree/.tools
mkdir -p "$tools"
cc -O2 -o "$tree/minimal.cgi" "$here/minimal_cgi.c"
cc -O2 -o "$tools/peak_rss" "$here/peak_rss.c"
c++ -O2 -std=c++20 -o "$tools/cgi_bench" "$here/cgi_bench.cpp"
cp "$INKLY_CGI" "$tree/InklyGuestbook.cgi"
cp -r "$root/message" "$tree/message"
mkdir -p "$tree/data"

# --- boards ---------------------------------------------------------------
# Each board gets its settings through the admin form's save, as an
# administrator would set it up; then its article files are written.
cgi() {  # METHOD QUERY BODY
    (cd "$tree" && env -i PATH=/usr/bin:/bin REQUEST_METHOD="$1" QUERY_STRING="$2" \
        CONTENT_LENGTH=${#3} INKLY_SENDMAIL=/bin/true ./InklyGuestbook.cgi <<<"$3" >/dev/null) || true
}
board() {  # NAME ARTICLES MAIL
    mkdir -p "$tree/data/$1"
    cgi POST "" "db=$1&mode=adminsave&cPassword=secret&cPassword2=secret&cMessage=Welcome&cHomeURL=http%3A%2F%2Fexample.com%2F&cHomeTarget=&cBackURL=http%3A%2F%2Fexample.com%2Fback&cBackTarget=&cLinkTarget=_top&cViewMode=0&cHTMLMode=false&cAdminName=Admin&cAdminEmail=admin%40example.com&cMailToAdmin=$3&cTableWidth=600&cArticlesPerPage=15&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must"
    grep -q '^Password=..' "$tree/data/$1/db.conf" || { echo "run-bench: setting up board $1 failed" >&2; exit 1; }
    if [ "$2" -gt 0 ]; then
        "$tools/cgi_bench" --make-board "$tree/data/$1" 1 "$2"
        echo "$2" >"$tree/data/$1/lastnum.conf"
    fi
}
board B15 15 false
board B10k 10000 false
board B100k 100000 false
board Post 15 false
board Mail 15 true

post_body='Name=Visitor&Email=visitor%40example.com&HomeURL=http%3A%2F%2Fexample.com%2F~visitor&Text=Hello+there%2C+see+http%3A%2F%2Fexample.com%2F%0D%0AA+second+line+%3Cb%3Ewith+markup%3C%2Fb%3E.'
T=$'\t'
cat >"$tools/cases" <<CASES
minimal${T}./minimal.cgi${T}GET${T}${T}-
list15${T}./InklyGuestbook.cgi${T}GET${T}db=B15${T}-
write${T}./InklyGuestbook.cgi${T}GET${T}db=B15&mode=write${T}-
post${T}./InklyGuestbook.cgi${T}POST${T}db=Post&mode=writesave${T}$post_body
admin${T}./InklyGuestbook.cgi${T}POST${T}${T}db=B15&mode=admin&password=secret
postmail${T}./InklyGuestbook.cgi${T}POST${T}db=Mail&mode=writesave${T}$post_body
list10k${T}./InklyGuestbook.cgi${T}GET${T}db=B10k${T}-
list100k${T}./InklyGuestbook.cgi${T}GET${T}db=B100k${T}-
CASES

echo "InklyGuestbook benchmarks: $(uname -srm), $(nproc) CPUs, scratch tree on $(df --output=fstype "$tree" | tail -1) ($tree)"
echo "program: $INKLY_CGI"
echo "  linked: $( (ldd "$tree/InklyGuestbook.cgi" 2>/dev/null || true) | awk '/=>/ {print $1}' | tr '\n' ' ')"
echo
echo "== Executed directly: $rounds requests of each case, interleaved (one of each per round)"
(cd "$tree" && "$tools/cgi_bench" "$rounds" "$tools/cases" "$tools/peak_rss") >"$tools/direct"

awk -v rounds="$rounds" '
function ms(us) { return sprintf("%7.3f ms", us / 1000) }
function mib(k) { return sprintf("%5.2f MiB", k / 1024) }
{ med[$1] = $2; p10[$1] = $3; p90[$1] = $4; rss[$1] = $5; fail[$1] = $6; order[++n] = $1 }
END {
    label["minimal"] = "minimal C CGI (floor)"; label["list15"] = "list page, 15 articles"
    label["write"] = "signing form"; label["post"] = "post (then list page)"
    label["admin"] = "admin form"; label["postmail"] = "post with mail notice (/bin/true)"
    label["list10k"] = "list page, 10,000 articles"; label["list100k"] = "list page, 100,000 articles"
    floor = med["minimal"]
    printf "  %-36s %10s %10s %10s %8s %10s %s\n", "case", "median", "p10", "p90", "x floor", "max RSS", "failed"
    for (i = 1; i <= n; i++) {
        c = order[i]
        printf "  %-36s %s %s %s %7.2fx %s %d\n", label[c], ms(med[c]), ms(p10[c]), ms(p90[c]), med[c] / floor, mib(rss[c]), fail[c]
    }
    print ""
    print "  Target: every page within 1.5x of the floor"
    split("list15 write post admin", pages, " ")
    for (i = 1; i <= 4; i++) {
        c = pages[i]; r = med[c] / floor
        printf "    %-36s %5.2fx  %s\n", label[c], r, (r <= 1.5 ? "met" : "MISSED")
    }
    print ""
    print "== Newest list page by board size (same run)"
    split("list15 list10k list100k", sizes, " ")
    for (i = 1; i <= 3; i++) {
        c = sizes[i]
        printf "    %-36s %s  %5.2fx the 15-article board\n", label[c], ms(med[c]), med[c] / med["list15"]
    }
    worst = med["list100k"] / med["list15"]
    printf "  Target: flat in board size: %s (100,000 vs 15: %.2fx)\n", (worst <= 1.2 ? "met" : "MISSED"), worst
    print ""
    print "== Peak memory of one request (max RSS of 5 requests of each case, each run from a small parent)"
    maxrss = 0
    for (i = 1; i <= n; i++) {
        c = order[i]; printf "    %-36s %s\n", label[c], mib(rss[c])
        if (c != "minimal" && rss[c] > maxrss) maxrss = rss[c]
    }
    printf "  Target: under 4 MiB: %s (largest %s)\n", (maxrss < 4096 ? "met" : "MISSED"), mib(maxrss)
}' "$tools/direct"

# --- through lighttpd ----------------------------------------------------
echo
echo "== Through lighttpd (mod_cgi) with wrk: $wrk_conns connections, ${wrk_seconds} s a run, each URL run twice, alternating"
port=
for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "run-bench: no free port" >&2; exit 1; }
user_conf=
if [ "$(id -u)" = 0 ]; then
    # lighttpd drops to an unprivileged user; the list page's board must be
    # writable by it (the access counter).
    chmod 755 "$tree"
    chown -R nobody:nogroup "$tree/data/B15"
    : >"$tools/lighttpd-error.log"
    chown nobody:nogroup "$tools/lighttpd-error.log"
    user_conf='server.username = "nobody"
server.groupname = "nogroup"'
fi
cat >"$tools/lighttpd.conf" <<CONF
server.document-root = "$tree"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_cgi")
server.errorlog = "$tools/lighttpd-error.log"
cgi.assign = (".cgi" => "")
server.max-connections = 256
$user_conf
CONF
if [ -n "${CGI_BENCH_PRELOAD:-}" ]; then
    cat >>"$tools/lighttpd.conf" <<CONF
server.modules += ("mod_setenv")
setenv.add-environment = ("LD_PRELOAD" => "$CGI_BENCH_PRELOAD", "NOSYNC_MATCH" => "${NOSYNC_MATCH:-}")
CONF
fi
lighttpd -D -f "$tools/lighttpd.conf" &
lighttpd_pid=$!
for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
base=http://127.0.0.1:$port
curl_ok() { head -c 200 <(exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3; cat <&3) | head -1; }
echo "  check: minimal $(curl_ok /minimal.cgi | tr -d '\r'); list page $(curl_ok '/InklyGuestbook.cgi?db=B15' | tr -d '\r')"
wrk_rps() {  # URL -> "rps non2xx"
    local out
    out=$(wrk -t2 -c"$wrk_conns" -d"${wrk_seconds}s" "$1")
    awk '/Requests\/sec/ {r = $2} /Non-2xx/ {b = $NF} END {printf "%s %d\n", r, b}' <<<"$out"
}
declare -a rmin rlist
for i in 1 2; do
    rmin[$i]=$(wrk_rps "$base/minimal.cgi")
    rlist[$i]=$(wrk_rps "$base/InklyGuestbook.cgi?db=B15")
done
count=$(cat "$tree/data/B15/count.conf")
awk -v a="${rmin[1]}" -v b="${rmin[2]}" -v c="${rlist[1]}" -v d="${rlist[2]}" -v count="$count" 'BEGIN {
    split(a, A, " "); split(b, B, " "); split(c, C, " "); split(d, D, " ")
    m = (A[1] + B[1]) / 2; l = (C[1] + D[1]) / 2
    printf "    %-36s %9.1f req/s  (runs %.1f, %.1f; non-2xx %d)\n", "minimal C CGI", m, A[1], B[1], A[2] + B[2]
    printf "    %-36s %9.1f req/s  (runs %.1f, %.1f; non-2xx %d)\n", "list page, 15 articles", l, C[1], D[1], C[2] + D[2]
    printf "    list page / minimal: %.1f%%   Target: at least 70%%: %s\n", 100 * l / m, (l / m >= 0.7 ? "met" : "MISSED")
    printf "    (access counter of the board afterwards: %d)\n", count
}'
kill "$lighttpd_pid" 2>/dev/null || true
wait "$lighttpd_pid" 2>/dev/null || true
lighttpd_pid=

# --- where the time goes ---------------------------------------------------
if [ "${BENCH_DIAG:-0}" = 1 ]; then
    echo
    echo "== Where one list request's time goes"
    run_list() { (cd "$tree" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING=db=B15 "$@" >/dev/null); }
    if command -v strace >/dev/null; then
        echo "-- system calls (strace -c -f)"
        run_list strace -c -f -o "$tools/strace" ./InklyGuestbook.cgi || true
        head -25 "$tools/strace"
    fi
    echo "-- dynamic loader (LD_DEBUG=statistics)"
    (cd "$tree" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING=db=B15 LD_DEBUG=statistics \
        ./InklyGuestbook.cgi 2>&1 >/dev/null | sed -n '/runtime linker statistics/,$p' | head -12) || true
    if command -v perf >/dev/null; then
        echo "-- perf stat, 200 list requests"
        (cd "$tree" && perf stat -r 200 env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING=db=B15 \
            ./InklyGuestbook.cgi 2>&1 >/dev/null | grep -E 'task-clock|elapsed|page-faults|context' ) || true
    fi
fi
