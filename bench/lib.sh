# shellcheck shell=bash
# What the benchmarks share: one request run as CGI in the scratch
# installation, the program's kind of link for the floor, the loopback port
# range they may use, lighttpd started on a free port of it, wrk's summary,
# the scratch installation of the CGI benchmarks and the installed one of the
# server benchmarks. Sourced by the benchmark scripts; the variables it sets
# (kind, link_flags, port_lo, port_hi, port, lighttpd_pid, tree, site) are
# theirs.
# shellcheck disable=SC2034,SC2154  # (tree: the sourcing script's scratch installation)

# cgi METHOD QUERY BODY [NAME=VALUE...]: one request of the program in the
# installation $tree, the page on standard output; the NAME=VALUE variables
# are added to (or replace) the request's own. The visitor's address is
# $cgi_remote_addr (127.0.0.1 when unset).
cgi() {
    local method=$1 query=$2 body=$3
    shift 3
    (cd "$tree" && env -i PATH=/usr/bin:/bin REQUEST_METHOD="$method" QUERY_STRING="$query" \
        CONTENT_LENGTH=${#body} CONTENT_TYPE=application/x-www-form-urlencoded \
        REMOTE_ADDR="${cgi_remote_addr:-127.0.0.1}" INKLY_SENDMAIL=/bin/true "$@" ./InklyGuestbook.cgi \
        <<<"$body") 2>/dev/null || true
}

# cgi_bench_tree NAME: the scratch installation of a CGI benchmark. Builds
# the program in $BUILD_DIR (default build/bench) unless INKLY_CGI names
# one, makes $tree below $BENCH_DIR (default /var/tmp; removed at the
# script's exit) with the program, message/, icon/ and data/, and builds
# $tools/cgi_bench and $tools/peak_rss. Uses the caller's $root and $here.
cgi_bench_tree() {
    local build=${BUILD_DIR:-$root/build/bench}
    case $build in /*) ;; *) build=$PWD/$build ;; esac
    if [ -z "${INKLY_CGI:-}" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DINKLY_TESTS=OFF >/dev/null
        cmake --build "$build" -j"$(nproc)" --target InklyGuestbook.cgi >/dev/null
        INKLY_CGI=$build/InklyGuestbook.cgi
    fi
    tree=$(mktemp -d "${BENCH_DIR:-/var/tmp}/inkly-$1.XXXXXX")
    trap 'rm -rf "$tree"' EXIT
    tools=$tree/.tools
    mkdir -p "$tools" "$tree/data"
    cc -O2 -o "$tools/peak_rss" "$here/peak_rss.c"
    c++ -O2 -std=c++20 -o "$tools/cgi_bench" "$here/cgi_bench.cpp"
    cp "$INKLY_CGI" "$tree/InklyGuestbook.cgi"
    cp -r "$root/message" "$root/icon" "$tree/"
}

# installed_site NAME: the build $build's `cmake --install` in $site, a fresh
# folder below $work (work_dir NAME), for the servers' user (test_user); ends
# the script when $build has no program or the install fails. For the
# benchmarks that source tests/lib/system.sh.
installed_site() {
    [[ -x $build/InklyGuestbook.cgi ]] || { echo "no program in $build" >&2; exit 2; }
    test_user
    work_dir "$1"
    site=$work/site
    cmake --install "$build" --prefix "$site" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
}

# link_like PROGRAM: sets kind and link_flags to the way PROGRAM is linked,
# for the floor and the check process: statically as a position-independent
# program (-static-pie), statically (-static) or dynamically, and with ld.lld
# when PROGRAM was (the linker lays the code out differently).
link_like() {
    if readelf -lW "$1" | grep -q 'Requesting program interpreter'; then
        kind=dynamic link_flags=()
    elif readelf -hW "$1" | grep -q 'Type:.*DYN'; then
        kind=static-pie link_flags=(-static-pie)
    else
        kind=static link_flags=(-static)
    fi
    if readelf -p .comment "$1" 2>/dev/null | grep -q 'Linker:.*LLD'; then
        kind+=", ld.lld" link_flags+=(-fuse-ld=lld)
    fi
}

# bench_ports NAME RANGE: sets port_lo and port_hi from RANGE (PORT or
# LOW-HIGH), or ends the script with a message naming NAME.
bench_ports() {
    local name=$1 ports=$2
    if [[ $ports =~ ^([0-9]+)-([0-9]+)$ ]]; then
        port_lo=${BASH_REMATCH[1]} port_hi=${BASH_REMATCH[2]}
    elif [[ $ports =~ ^[0-9]+$ ]]; then
        port_lo=$ports port_hi=$ports
    else
        echo "$name: BENCH_PORTS must be PORT or LOW-HIGH: $ports" >&2
        exit 2
    fi
    if ((port_lo < 1 || port_hi > 65535 || port_lo > port_hi)); then
        echo "$name: no ports in $ports" >&2
        exit 2
    fi
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start_lighttpd CONF_FUNCTION DIR: from a random start in port_lo..port_hi,
# the first port nothing answers on: CONF_FUNCTION PORT writes the
# configuration to DIR/lighttpd.conf, and lighttpd is started with it until
# it answers there (a port taken meanwhile, or a start that failed: the next
# one). Sets port and lighttpd_pid; port stays empty when no port served.
start_lighttpd() {
    local conf=$1 dir=$2 span start i p
    span=$((port_hi - port_lo + 1))
    start=$((RANDOM * 32768 + RANDOM))
    port=
    for ((i = 0; i < span && i < 200; i++)); do
        p=$((port_lo + (start + i) % span))
        port_free "$p" || continue
        "$conf" "$p" >"$dir/lighttpd.conf"
        lighttpd -D -f "$dir/lighttpd.conf" 2>>"$dir/lighttpd-start.log" &
        lighttpd_pid=$!
        for _ in $(seq 1 100); do
            kill -0 "$lighttpd_pid" 2>/dev/null || break
            port_free "$p" || break
            sleep 0.1
        done
        if kill -0 "$lighttpd_pid" 2>/dev/null && ! port_free "$p"; then
            port=$p
            return 0
        fi
        kill "$lighttpd_pid" 2>/dev/null || true
        wait "$lighttpd_pid" 2>/dev/null || true
        lighttpd_pid=
    done
}

# wrk_summary: wrk --latency's report on standard input as
# "requests/s p50_ms p75_ms p90_ms p99_ms errors".
wrk_summary() {
    awk '
    function msec(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = msec($2) } /^ +75%/ { p75 = msec($2) } /^ +90%/ { p90 = msec($2) } /^ +99%/ { p99 = msec($2) }
    /Requests\/sec/ { r = $2 } /Non-2xx/ { e += $NF } /Socket errors/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %s %s %d\n", r, p50, p75, p90, p99, e }'
}

# The awk that gathers the lines of wrk_summary, each with the URL's name in
# front ("NAME requests/s p50 p75 p90 p99 errors"): median(list) and, by name,
# runs (the requests/s of every run), lo and hi, l50..l99 and err. A bench
# puts its own END after it.
# shellcheck disable=SC2016
wrk_runs_awk='
function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ runs[$1] = runs[$1] " " $2
  if (!($1 in lo) || $2 < lo[$1]) lo[$1] = $2
  if (!($1 in hi) || $2 > hi[$1]) hi[$1] = $2
  l50[$1] = l50[$1] " " $3; l75[$1] = l75[$1] " " $4; l90[$1] = l90[$1] " " $5; l99[$1] = l99[$1] " " $6; err[$1] += $7 }
'
