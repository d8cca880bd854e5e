#!/usr/bin/env bash
# The guestbook through lighttpd as a CGI program and as a FastCGI program,
# side by side with the floor of a process per request, in one run.
#
#   bench/fastcgi-bench.sh
#
# One lighttpd on a free loopback port serves a scratch installation three
# ways:
#   /floor.cgi                   bench/minimal_cgi.c through mod_cgi: a C
#                                program that writes a page of the size of the
#                                15-article list page, linked as the program is
#   /InklyGuestbook.cgi          the program through mod_cgi
#   /fastcgi/InklyGuestbook.cgi  the program through mod_fastcgi, started by
#                                lighttpd ("bin-path", FASTCGI_PROCS processes)
# wrk loads the list page and the signing form of a board of 15 articles, and
# posts (POST with a body, by a small wrk script) to a board of 15 articles of
# each mode's own, MailToAdmin=false.  The runs of all URLs alternate; the
# figures are the medians of the runs: requests/s, the ratio to the floor's
# requests/s and wrk's latency percentiles.  It asserts nothing: the target
# (the FastCGI list page at least 5 times the floor) is printed beside it.
#
# Settings (environment):
#   BUILD_DIR      build directory of the program (default build/bench)
#   INKLY_CGI      use this built program instead
#   BENCH_DIR      parent of the scratch installation (default /var/tmp, a disk)
#   BENCH_PORTS    loopback port for lighttpd, PORT or LOW-HIGH (default
#                  TEST_PORTS, else 20000-59999): the first free one from a
#                  random start
#   FASTCGI_PROCS  FastCGI processes lighttpd starts (default: the CPUs)
#   WRK_SECONDS (5), WRK_CONNECTIONS (16), WRK_THREADS (2), WRK_RUNS (5)
#                  one wrk run's length, connections and threads; the runs of
#                  each URL, alternating
# Needs cmake, a C and a C++ compiler with a static C library, lighttpd and
# wrk: tools/lib/packages.sh installs them (as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
build=$(abs "${BUILD_DIR:-$root/build/bench}")
wrk_seconds=${WRK_SECONDS:-5}
wrk_conns=${WRK_CONNECTIONS:-16}
wrk_threads=${WRK_THREADS:-2}
wrk_runs=${WRK_RUNS:-5}
procs=${FASTCGI_PROCS:-$(nproc)}
ports=${BENCH_PORTS:-${TEST_PORTS:-20000-59999}}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
bench_ports fastcgi-bench "$ports"
[[ $procs =~ ^[1-9][0-9]*$ ]] || { echo "fastcgi-bench: FASTCGI_PROCS must be a number: $procs" >&2; exit 2; }

# shellcheck source=tools/lib/packages.sh
. "$root/tools/lib/packages.sh"
need_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

# --- the program and the floor ----------------------------------------------
if [ -z "${INKLY_CGI:-}" ]; then
    log=$(mktemp)
    if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DINKLY_TESTS=OFF -DINKLY_STATIC=ON &&
        cmake --build "$build" -j"$(nproc)" --target InklyGuestbook.cgi; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
    INKLY_CGI=$build/InklyGuestbook.cgi
fi
tree=$(mktemp -d "${BENCH_DIR:-/var/tmp}/inkly-fcgibench.XXXXXX")
lighttpd_pid=
fast_pids=()
# running PID: whether the process runs (a zombie has ended).
running() { [ -e "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
cleanup() {
    if [ -n "$lighttpd_pid" ]; then
        kill "$lighttpd_pid" 2>/dev/null || true
        wait "$lighttpd_pid" 2>/dev/null || true
    fi
    # lighttpd ends its FastCGI processes; a request in flight finishes first.
    local pid
    for pid in "${fast_pids[@]}"; do
        for _ in $(seq 1 50); do
            running "$pid" || break
            sleep 0.1
        done
    done
    rm -rf "$tree"
}
trap cleanup EXIT
tools=$tree/.tools
mkdir -p "$tools" "$tree/data"
c++ -O2 -std=c++20 -o "$tools/cgi_bench" "$here/cgi_bench.cpp"
# The floor is linked as the program is.
link_like "$INKLY_CGI"
cp "$INKLY_CGI" "$tree/InklyGuestbook.cgi"
cp -r "$root/message" "$tree/message"

# --- boards -------------------------------------------------------------------
# (cgi METHOD QUERY BODY: bench/lib.sh)
settings='cMessage=Welcome&cHomeURL=http%3A%2F%2Fexample.com%2F&cHomeTarget=&cBackURL=http%3A%2F%2Fexample.com%2Fback&cBackTarget=&cLinkTarget=_top&cViewMode=0&cHTMLMode=false&cAdminName=Admin&cAdminEmail=admin%40example.com&cTableWidth=600&cArticlesPerPage=15&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must'
# board NAME: a board of 15 articles without mail notices, set up through the
# admin form's save as an administrator sets one up.
board() {
    mkdir -p "$tree/data/$1"
    cgi POST "" "db=$1&mode=adminsave&cPassword=secret&cPassword2=secret&cMailToAdmin=false&$settings" >/dev/null
    grep -q '^Password=..' "$tree/data/$1/db.conf" || { echo "fastcgi-bench: setting up board $1 failed" >&2; exit 1; }
    "$tools/cgi_bench" --make-board "$tree/data/$1" 1 15
    echo 15 >"$tree/data/$1/lastnum.conf"
}
board B15
board PostCgi
board PostFast
sync -f "$tree/data"
page_bytes=$(cgi GET db=B15 "" | wc -c)
cc -O2 "${link_flags[@]}" -DPAGE_BYTES="$page_bytes" -o "$tree/floor.cgi" "$here/minimal_cgi.c"

post_body='Name=Visitor&Email=visitor%40example.com&HomeURL=http%3A%2F%2Fexample.com%2F~visitor&Text=Hello+there%2C+see+http%3A%2F%2Fexample.com%2F%0D%0AA+second+line+%3Cb%3Ewith+markup%3C%2Fb%3E.'
cat >"$tools/post.lua" <<LUA
wrk.method = "POST"
wrk.body = "$post_body"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

# --- lighttpd -------------------------------------------------------------------
user_conf=
chmod 755 "$tree"
if [ "$(id -u)" = 0 ]; then
    # lighttpd and the programs it starts run unprivileged; the boards must be
    # theirs to write (the access counter, the posts), and the FastCGI
    # sockets are made in .tools.
    chown -R nobody:nogroup "$tree/data" "$tools"
    user_conf='server.username = "nobody"
server.groupname = "nogroup"'
fi
lighttpd_conf_both() {
    cat <<CONF
server.document-root = "$tree"
server.bind = "127.0.0.1"
server.port = $1
server.modules = ("mod_setenv", "mod_fastcgi", "mod_cgi")
server.errorlog = "$tools/lighttpd-error.log"
server.max-connections = 1024
cgi.assign = (".cgi" => "")
setenv.add-environment = ("INKLY_SENDMAIL" => "/bin/true", "PATH" => "/usr/bin:/bin")
fastcgi.server = ("/fastcgi/" => ((
    "bin-path" => "$tree/InklyGuestbook.cgi",
    "socket" => "$tools/fastcgi.socket",
    "min-procs" => $procs,
    "max-procs" => $procs,
    "check-local" => "disable",
    "bin-environment" => ("INKLY_SENDMAIL" => "/bin/true", "PATH" => "/usr/bin:/bin")
)))
$user_conf
CONF
}
start_lighttpd lighttpd_conf_both "$tools"
if [ -z "$port" ]; then
    echo "fastcgi-bench: no free port in $ports for lighttpd" >&2
    cat "$tools/lighttpd-start.log" "$tools/lighttpd-error.log" >&2 2>/dev/null || true
    exit 1
fi
base=http://127.0.0.1:$port
# lighttpd starts its FastCGI processes one after another.
for _ in $(seq 1 300); do
    mapfile -t fast_pids < <(pgrep -P "$lighttpd_pid" -f "$tree/InklyGuestbook.cgi" || true)
    [ "${#fast_pids[@]}" -ge "$procs" ] && break
    sleep 0.1
done

# check URL [BODY]: the status line and the size of one answer.
check() {
    (exec 3<>"/dev/tcp/127.0.0.1/$port"
        if [ $# -gt 1 ]; then
            printf 'POST %s HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' "$1" "${#2}" "$2" >&3
        else
            printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3
        fi
        cat <&3) >"$tools/answer"
    printf '%s, %d bytes' "$(head -1 "$tools/answer" | tr -d '\r')" "$(wc -c <"$tools/answer")"
}
# The paths, the names of the rows and the board each posts to.
declare -A path=(
    [floor]=/floor.cgi
    [cgi_list]="/InklyGuestbook.cgi?db=B15"
    [cgi_write]="/InklyGuestbook.cgi?db=B15&mode=write"
    [cgi_post]="/InklyGuestbook.cgi?db=PostCgi&mode=writesave"
    [fast_list]="/fastcgi/InklyGuestbook.cgi?db=B15"
    [fast_write]="/fastcgi/InklyGuestbook.cgi?db=B15&mode=write"
    [fast_post]="/fastcgi/InklyGuestbook.cgi?db=PostFast&mode=writesave"
)
urls=(floor cgi_list cgi_write cgi_post fast_list fast_write fast_post)

echo "InklyGuestbook through lighttpd, CGI and FastCGI: $(uname -srm), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "program: $INKLY_CGI (linked: $kind); floor: bench/minimal_cgi.c, a page of $page_bytes bytes, cc -O2 ${link_flags[*]}"
echo "lighttpd $(lighttpd -v 2>&1 | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p') on 127.0.0.1:$port; FastCGI: $procs processes started by lighttpd (bin-path)"
echo "FastCGI processes running: ${#fast_pids[@]}; scratch tree on $(df --output=fstype "$tree" | tail -1) ($tree)"
echo "wrk: $wrk_conns connections, $wrk_threads threads, ${wrk_seconds} s a run, $wrk_runs runs of each URL, alternating"
for u in "${urls[@]}"; do
    case $u in
        *_post) echo "  check $u: $(check "${path[$u]}" "$post_body")" ;;
        *) echo "  check $u: $(check "${path[$u]}")" ;;
    esac
done

# wrk_run NAME: "requests/s p50_ms p75_ms p90_ms p99_ms errors"
wrk_run() {
    local script=()
    case $1 in *_post) script=(-s "$tools/post.lua") ;; esac
    wrk -t"$wrk_threads" -c"$wrk_conns" -d"${wrk_seconds}s" --latency "${script[@]}" "$base${path[$1]}" | wrk_summary
}
: >"$tools/wrk"
for ((r = 1; r <= wrk_runs; r++)); do
    for u in "${urls[@]}"; do echo "$u $(wrk_run "$u")" >>"$tools/wrk"; done
done
echo "  articles posted: CGI $(($(cat "$tree/data/PostCgi/lastnum.conf") - 15)), FastCGI $(($(cat "$tree/data/PostFast/lastnum.conf") - 15))"
echo

awk -v cpus="$(nproc)" -v procs="$procs" "$wrk_runs_awk"'
function row(c, text) {
    m = median(runs[c]); rate[c] = m
    printf "  %-30s %9.0f %8.0f - %8.0f %8.2fx %8.2f %8.2f %8.2f %8.2f %d\n", text, m, lo[c], hi[c], m / f, median(l50[c]), median(l75[c]), median(l90[c]), median(l99[c]), err[c]
}
END {
    f = median(runs["floor"])
    printf "  %-30s %9s %19s %9s %8s %8s %8s %8s %s\n", "URL", "req/s", "(range of runs)", "/ floor", "p50 ms", "p75 ms", "p90 ms", "p99 ms", "errors"
    row("floor", "static floor (mod_cgi)")
    print "  CGI (mod_cgi):"
    row("cgi_list", "  list page, 15 articles"); row("cgi_write", "  signing form"); row("cgi_post", "  post (then the list page)")
    print "  FastCGI (mod_fastcgi):"
    row("fast_list", "  list page, 15 articles"); row("fast_write", "  signing form"); row("fast_post", "  post (then the list page)")
    printf "  (/ floor: the URL'"'"'s requests/s over the static floor'"'"'s, in this run.)\n\n"
    v = rate["fast_list"] / f
    printf "  Target: FastCGI list page at least 5 times the floor'"'"'s requests/s: %.2fx %s\n", v, (v >= 5 ? "met" : "MISSED")
    printf "  FastCGI over CGI: list page %.1fx, signing form %.1fx, post %.1fx\n\n", rate["fast_list"] / rate["cgi_list"], rate["fast_write"] / rate["cgi_write"], rate["fast_post"] / rate["cgi_post"]
    print "  CGI through lighttpd is bound by the server'"'"'s fork: mod_cgi forks lighttpd'"'"'s single event"
    print "  process for every request, so the floor and the guestbook run at about the same rate"
    print "  whatever the program does. FastCGI starts no process per request: its rate is the"
    printf "  program'"'"'s own work on %d processes, lighttpd'"'"'s one event loop and the board'"'"'s\n", procs
    printf "  lock (a post is serialised by it and flushes to disk) on %d CPUs.\n", cpus
}' "$tools/wrk"
if [ -s "$tools/lighttpd-error.log" ] && grep -qv 'server started\|server stopped' "$tools/lighttpd-error.log"; then
    echo
    echo "lighttpd's error log (the last lines):"
    tail -5 "$tools/lighttpd-error.log"
fi
