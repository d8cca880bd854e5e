#!/usr/bin/env bash
# Benchmarks of the guestbook against the floor of a process per request.
#
#   bench/run-bench.sh [ROUNDS]        (default 1000 requests of each case)
#
# The floor is bench/minimal_cgi.c: a C CGI program that writes a page of the
# size of the 15-article list page measured here, in one write, linked as the
# guestbook is (statically: -static-pie or -static). Every figure is measured
# in one run, side by side:
#   - each request executed directly, the way a web server starts a CGI
#     program: the median wall time over ROUNDS interleaved rounds (one
#     request of each case per round, in a shuffled order), its spread (10th
#     to 90th percentile) and its ratio to the floor's median; the peak memory
#     of each as the program's own high-water mark (VmHWM);
#   - one password check (crypt_r) with the installation's stored hash, DES
#     and the default, in a process of its own (bench/crypt_check.c)
#     against the same process checking nothing, in the same rounds;
#   - the cost of the board directory's flush in a post and an admin save: a
#     build with a dynamic C library, with bench/nosync.c preloaded, skipping
#     no flush and then only the directories' flushes;
#   - requests/s and latency percentiles through lighttpd (mod_cgi) with wrk.
# The targets are printed beside the figures; it asserts nothing.
#
# Settings (environment):
#   BUILD_DIR         build directory of the program (default build/bench)
#   BUILD_DIR_DYNAMIC the build with a dynamic C library (default build/bench-dynamic)
#   INKLY_CGI, INKLY_CGI_DYNAMIC   use these built programs instead
#   BENCH_DIR         parent of the scratch installation (default /var/tmp, a
#                     disk: every flush costs what it costs there)
#   BENCH_PORTS       loopback port for lighttpd, PORT or LOW-HIGH (default
#                     TEST_PORTS, else 20000-59999): the first free one from a
#                     random start
#   WRK_SECONDS (8), WRK_CONNECTIONS (16), WRK_THREADS (2), WRK_RUNS (5)
#                     one wrk run's length, connections and threads; the runs
#                     of each URL, alternating
#   BENCH_LIGHTTPD=0  skip lighttpd
#   CGI_BENCH_PRELOAD, NOSYNC_SKIP, NOSYNC_MATCH   a preload library for every
#                     program started (experiments; needs INKLY_CGI dynamic)
#   BENCH_DIAG=1      also print where the time of one list request goes
#                     (strace -c, perf stat)
# Needs cmake, a C and a C++ compiler with a static C library, libcrypt,
# lighttpd and wrk: tools/lib/packages.sh installs them (as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
rounds=${1:-1000}
abs() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
build=$(abs "${BUILD_DIR:-$root/build/bench}")
build_dyn=$(abs "${BUILD_DIR_DYNAMIC:-$root/build/bench-dynamic}")
wrk_seconds=${WRK_SECONDS:-8}
wrk_conns=${WRK_CONNECTIONS:-16}
wrk_threads=${WRK_THREADS:-2}
wrk_runs=${WRK_RUNS:-5}
ports=${BENCH_PORTS:-${TEST_PORTS:-20000-59999}}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
bench_ports run-bench "$ports"

# shellcheck source=tools/lib/packages.sh
. "$root/tools/lib/packages.sh"
need_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

# --- programs -----------------------------------------------------------
# build_program DIR STATIC: the program in DIR; the build's output only when it fails.
build_program() {
    local log
    log=$(mktemp)
    if ! { cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DINKLY_TESTS=OFF -DINKLY_STATIC="$2" &&
        cmake --build "$1" -j"$(nproc)" --target InklyGuestbook.cgi; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        exit 1
    fi
    rm -f "$log"
}
if [ -z "${INKLY_CGI:-}" ]; then
    build_program "$build" ON
    INKLY_CGI=$build/InklyGuestbook.cgi
fi
if [ -z "${INKLY_CGI_DYNAMIC:-}" ]; then
    build_program "$build_dyn" OFF
    INKLY_CGI_DYNAMIC=$build_dyn/InklyGuestbook.cgi
fi
tree=$(mktemp -d "${BENCH_DIR:-/var/tmp}/inkly-bench.XXXXXX")
lighttpd_pid=
cleanup() {
    if [ -n "$lighttpd_pid" ]; then
        kill "$lighttpd_pid" 2>/dev/null || true
        wait "$lighttpd_pid" 2>/dev/null || true
    fi
    rm -rf "$tree"
}
trap cleanup EXIT
tools=$tree/.tools
mkdir -p "$tools" "$tree/data" "$tree/mail"
cc -O2 -o "$tools/peak_rss" "$here/peak_rss.c"
cc -O2 -shared -fPIC -o "$tools/nosync.so" "$here/nosync.c" -ldl
c++ -O2 -std=c++20 -o "$tools/cgi_bench" "$here/cgi_bench.cpp"
# The floor and the check process are linked as the program is.
link_like "$INKLY_CGI"
cc -O2 "${link_flags[@]}" -o "$tree/crypt_check" "$here/crypt_check.c" -lcrypt
cp "$INKLY_CGI" "$tree/InklyGuestbook.cgi"
cp "$INKLY_CGI_DYNAMIC" "$tree/dynamic.cgi"
cp -r "$root/message" "$tree/message"

# --- boards ---------------------------------------------------------------
# (cgi METHOD QUERY BODY [NAME=VALUE...]: bench/lib.sh)
settings='cMessage=Welcome&cHomeURL=http%3A%2F%2Fexample.com%2F&cHomeTarget=&cBackURL=http%3A%2F%2Fexample.com%2Fback&cBackTarget=&cLinkTarget=_top&cViewMode=0&cHTMLMode=false&cAdminName=Admin&cAdminEmail=admin%40example.com&cTableWidth=600&cArticlesPerPage=15&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must'
# board NAME ARTICLES MAIL [NAME=VALUE...]: a board set up through the admin
# form's save, as an administrator sets one up, then its article files.
board() {
    local name=$1 articles=$2 mail=$3
    shift 3
    mkdir -p "$tree/data/$name"
    cgi POST "" "db=$name&mode=adminsave&cPassword=secret&cPassword2=secret&cMailToAdmin=$mail&$settings" "$@" >/dev/null
    grep -q '^Password=..' "$tree/data/$name/db.conf" || { echo "run-bench: setting up board $name failed" >&2; exit 1; }
    if [ "$articles" -gt 0 ]; then
        "$tools/cgi_bench" --make-board "$tree/data/$name" 1 "$articles"
        echo "$articles" >"$tree/data/$name/lastnum.conf"
    fi
}
board B15 15 false
board B10k 10000 false
board B100k 100000 false
# A hostile visitor's board: the newest article has a comment of 100,000 line
# breaks, as a post could store one before comments were bounded (or as a
# file written by hand holds it), above 15 ordinary articles.
board Long 15 false
{
    printf 'time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=127.0.0.1\nremote-host=\n'
    printf 'query-name=Visitor 16\n'
    seq -f 'query-text%.0f=' 1 100000
} >"$tree/data/Long/16.dat"
echo 16 >"$tree/data/Long/lastnum.conf"
board AdmDes 15 false INKLY_PASSWORD_HASH=des
board AdmYes 15 false
board Post 15 false
board Mail 15 true
board MailTrue 15 true
board PostDyn 15 false
board SaveDyn 15 false
stored_hash() { sed -n 's/^Password=//p' "$tree/data/$1/db.conf"; }
# The admin form's token stands in for the password in the save.
token=$(cgi POST "" "db=SaveDyn&mode=admin&password=secret" | sed -n "s/.*name='password' value='\([^']*\)'.*/\1/p")
[ -n "$token" ] || { echo "run-bench: the admin form has no token" >&2; exit 1; }

# The setup's writes (100,000 new files) go to disk now, not during the
# measured rounds.
sync -f "$tree/data"

# A request of 1 MiB of "&": a million empty parameters.
head -c 1048576 /dev/zero | tr '\0' '&' >"$tools/ampersands"

page_bytes=$(cgi GET db=B15 "" | wc -c)
cc -O2 "${link_flags[@]}" -DPAGE_BYTES="$page_bytes" -o "$tree/floor.cgi" "$here/minimal_cgi.c"

# The files the 15-article list page opens, in its order: the board, its
# number and settings, its guard settings, the board again (its lock), the
# counter, the head template, the articles, the tail template.
list_files=data/B15:data/B15/lastnum.conf:data/B15/db.conf:data/B15/guard.conf:data/B15:data/B15/count.conf:message/listhead.html
for ((n = 15; n >= 1; n--)); do list_files+=:data/B15/$n.dat; done
list_files+=:message/listtail.html

post_body='Name=Visitor&Email=visitor%40example.com&HomeURL=http%3A%2F%2Fexample.com%2F~visitor&Text=Hello+there%2C+see+http%3A%2F%2Fexample.com%2F%0D%0AA+second+line+%3Cb%3Ewith+markup%3C%2Fb%3E.'
save_body="db=SaveDyn&mode=adminsave&password=$token&cPassword=&cPassword2=&cMailToAdmin=false&$settings"
mailer="INKLY_SENDMAIL=$root/tools/mail-standin MAIL_STANDIN_DIR=$tree/mail"
preload="LD_PRELOAD=$tools/nosync.so"
T=$'\t'
cat >"$tools/cases" <<CASES
floor${T}./floor.cgi${T}GET${T}${T}-
floorread${T}./floor.cgi${T}GET${T}${T}-${T}FLOOR_READ=$list_files
error${T}./InklyGuestbook.cgi${T}GET${T}db=NoSuch${T}-${T}=exit:1
write${T}./InklyGuestbook.cgi${T}GET${T}db=B15&mode=write${T}-
list15${T}./InklyGuestbook.cgi${T}GET${T}db=B15${T}-
list10k${T}./InklyGuestbook.cgi${T}GET${T}db=B10k${T}-
list100k${T}./InklyGuestbook.cgi${T}GET${T}db=B100k${T}-
listlong${T}./InklyGuestbook.cgi${T}GET${T}db=Long${T}-
ampersands${T}./InklyGuestbook.cgi${T}POST${T}db=B15${T}@$tools/ampersands${T}=exit:1
admindes${T}./InklyGuestbook.cgi${T}POST${T}${T}db=AdmDes&mode=admin&password=secret${T}INKLY_PASSWORD_HASH=des
adminyes${T}./InklyGuestbook.cgi${T}POST${T}${T}db=AdmYes&mode=admin&password=secret
checknone${T}./crypt_check${T}GET${T}${T}-
checkdes${T}./crypt_check${T}GET${T}${T}-${T}CHECK_PASSWORD=secret CHECK_HASH=$(stored_hash AdmDes)
checkyes${T}./crypt_check${T}GET${T}${T}-${T}CHECK_PASSWORD=secret CHECK_HASH=$(stored_hash AdmYes)
post${T}./InklyGuestbook.cgi${T}POST${T}db=Post&mode=writesave${T}$post_body
postmail${T}./InklyGuestbook.cgi${T}POST${T}db=Mail&mode=writesave${T}$post_body${T}$mailer
posttrue${T}./InklyGuestbook.cgi${T}POST${T}db=MailTrue&mode=writesave${T}$post_body${T}INKLY_SENDMAIL=/bin/true
postsync${T}./dynamic.cgi${T}POST${T}db=PostDyn&mode=writesave${T}$post_body${T}$preload NOSYNC_SKIP=none
postnodir${T}./dynamic.cgi${T}POST${T}db=PostDyn&mode=writesave${T}$post_body${T}$preload NOSYNC_SKIP=dirs
postnosync${T}./dynamic.cgi${T}POST${T}db=PostDyn&mode=writesave${T}$post_body${T}$preload NOSYNC_SKIP=all
savesync${T}./dynamic.cgi${T}POST${T}${T}$save_body${T}$preload NOSYNC_SKIP=none
savenodir${T}./dynamic.cgi${T}POST${T}${T}$save_body${T}$preload NOSYNC_SKIP=dirs
CASES

echo "InklyGuestbook benchmarks: $(uname -srm), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), scratch tree on $(df --output=fstype "$tree" | tail -1) ($tree)"
echo "program: $INKLY_CGI (linked: $kind)"
echo "floor: bench/minimal_cgi.c, a page of $page_bytes bytes (the 15-article list page's size), cc -O2 ${link_flags[*]}"
echo "stored hashes: DES board $(stored_hash AdmDes | cut -c1-4)..., default board $(stored_hash AdmYes | cut -c1-4)..."
echo
echo "== Executed directly: $rounds rounds, one request of each case a round in a shuffled order"
(cd "$tree" && "$tools/cgi_bench" "$rounds" "$tools/cases" "$tools/peak_rss") >"$tools/direct"

awk '
function ms(us) { return sprintf("%7.3f ms", us / 1000) }
function mib(k) { return k < 0 ? "        -" : sprintf("%5.2f MiB", k / 1024) }
function row(c) {
    printf "  %-50s %s %s %s %7.2fx %s %d\n", label[c], ms(med[c]), ms(p10[c]), ms(p90[c]), med[c] / floor, mib(rss[c]), fail[c]
}
function check(text, value, limit) { printf "    %-62s %6.2f  (at most %.2f) %s\n", text, value, limit, value <= limit ? "met" : "MISSED" }
{ med[$1] = $2; p10[$1] = $3; p90[$1] = $4; rss[$1] = $5; fail[$1] = $6 }
END {
    label["floor"] = "static floor (C, page of the list page size)"
    label["floorread"] = "the floor, reading the 22 files of the list page"
    label["error"] = "error page (no such board)"
    label["write"] = "signing form"
    label["list15"] = "list page, 15 articles"
    label["list10k"] = "list page, 10,000 articles"
    label["list100k"] = "list page, 100,000 articles"
    label["listlong"] = "list page, newest comment 100,000 lines"
    label["ampersands"] = "a request of 1 MiB of \"&\" (refused)"
    label["admindes"] = "admin form, password given (DES board)"
    label["adminyes"] = "admin form, password given (default hash)"
    label["checknone"] = "a C process, no check (crypt_check.c)"
    label["checkdes"] = "the same with one check, DES hash"
    label["checkyes"] = "the same with one check, default hash"
    label["post"] = "post without mail (then the list page)"
    label["postmail"] = "post with the mail stand-in"
    label["posttrue"] = "post with /bin/true as the mail program"
    label["postsync"] = "post, dynamic build, every flush"
    label["postnodir"] = "post, dynamic build, no directory flush"
    label["postnosync"] = "post, dynamic build, no flush at all"
    label["savesync"] = "admin save, dynamic build, every flush"
    label["savenodir"] = "admin save, dynamic build, no directory flush"
    floor = med["floor"]
    printf "  %-50s %10s %10s %10s %8s %9s %s\n", "request", "median", "p10", "p90", "x floor", "VmHWM", "failed"
    n = split("floor floorread error write list15 list10k list100k listlong ampersands admindes adminyes post postmail posttrue", main, " ")
    for (i = 1; i <= n; i++) row(main[i])
    print ""
    print "  One password check with the installation'"'"'s hash, in a process of its own, as the admin form makes it:"
    row("checknone"); row("checkdes"); row("checkyes")
    checkdes = med["checkdes"] - med["checknone"]; checkyes = med["checkyes"] - med["checknone"]
    printf "    one check: DES %s (%.2fx the floor), default hash %s (%.2fx the floor)\n", ms(checkdes), checkdes / floor, ms(checkyes), checkyes / floor
    print ""
    print "  Targets (ratios to the static floor, this run):"
    check("list page, 15 articles", med["list15"] / floor, 1.4)
    check("list page, 100,000 articles / 15 articles", med["list100k"] / med["list15"], 1.05)
    check("list page, newest comment 100,000 lines / 15 articles", med["listlong"] / med["list15"], 10)
    check("a request of 1 MiB of \"&\" / list page, 15 articles", med["ampersands"] / med["list15"], 10)
    check("signing form", med["write"] / floor, 1.15)
    check("admin form (DES), limit 1.15 + one DES check", med["admindes"] / floor, 1.15 + checkdes / floor)
    check("admin form (default hash), limit 1.15 + one check", med["adminyes"] / floor, 1.15 + checkyes / floor)
    check("post without mail", med["post"] / floor, 3.5)
    check("post with the mail stand-in", med["postmail"] / floor, 4)
    # (the two hostile requests have a bound of their own)
    hostile["listlong"] = 1; hostile["ampersands"] = 1
    worst = ""; peak = 0
    for (i = 1; i <= n; i++) if (main[i] !~ /^floor/ && !(main[i] in hostile) && rss[main[i]] > peak) { peak = rss[main[i]]; worst = main[i] }
    quick = 0
    for (i = 1; i <= n; i++) if (main[i] !~ /^floor/ && main[i] != "adminyes" && !(main[i] in hostile) && rss[main[i]] > quick) quick = rss[main[i]]
    printf "    %-62s %s  (under 2 MiB) %s\n", "peak memory, largest (" label[worst] ")", mib(peak), peak < 2048 ? "met" : "MISSED"
    printf "    %-62s %s  (under 2 MiB) %s\n", "peak memory, largest but the default-hash admin form", mib(quick), quick < 2048 ? "met" : "MISSED"
    printf "    %-62s %s  (under 8 MiB) %s\n", "peak memory, a request of 1 MiB of \"&\"", mib(rss["ampersands"]), (rss["ampersands"] >= 0 && rss["ampersands"] < 8192) ? "met" : "MISSED"
    print ""
    print "== The board directory flush (a build with a dynamic C library, bench/nosync.c preloaded in all three)"
    n = split("postsync postnodir postnosync savesync savenodir", flush, " ")
    for (i = 1; i <= n; i++) row(flush[i])
    split("post save", kind, " ")
    for (i = 1; i <= 2; i++) {
        k = kind[i]; d = med[k "sync"] - med[k "nodir"]
        printf "    %-11s directory flush %s a request: %5.1f%% of it, %.2fx the floor\n", (k == "post" ? "post:" : "admin save:"), ms(d), 100 * d / med[k "sync"], d / floor
    }
    d = med["postsync"] - med["postnosync"]
    printf "    %-11s every flush     %s a request: %5.1f%% of it, %.2fx the floor\n", "post:", ms(d), 100 * d / med["postsync"], d / floor
}' "$tools/direct"
echo "  ($(find "$tree/mail" -name '*.eml' | wc -l) messages in the mail stand-in's folder)"

# --- through lighttpd ----------------------------------------------------
if [ "${BENCH_LIGHTTPD:-1}" != 0 ]; then
    echo
    echo "== Through lighttpd (mod_cgi, 127.0.0.1) with wrk: $wrk_conns connections, $wrk_threads threads, ${wrk_seconds} s a run, $wrk_runs runs of each URL, alternating"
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
    preload_conf=
    if [ -n "${CGI_BENCH_PRELOAD:-}" ]; then
        preload_conf="\"LD_PRELOAD\" => \"$CGI_BENCH_PRELOAD\", \"NOSYNC_SKIP\" => \"${NOSYNC_SKIP:-all}\", \"NOSYNC_MATCH\" => \"${NOSYNC_MATCH:-}\", "
    fi
    lighttpd_conf_cgi() {
        cat <<CONF
server.document-root = "$tree"
server.bind = "127.0.0.1"
server.port = $1
server.modules = ("mod_setenv", "mod_cgi")
server.errorlog = "$tools/lighttpd-error.log"
server.max-connections = 1024
cgi.assign = (".cgi" => "")
setenv.add-environment = ($preload_conf"INKLY_SENDMAIL" => "/bin/true", "PATH" => "/usr/bin:/bin")
$user_conf
CONF
    }
    start_lighttpd lighttpd_conf_cgi "$tools"
    [ -n "$port" ] || { echo "run-bench: no free port in $ports for lighttpd" >&2; cat "$tools/lighttpd-start.log" >&2; exit 1; }
    base=http://127.0.0.1:$port
    first_line() { head -c 200 <(exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3; cat <&3) | head -1 | tr -d '\r'; }
    echo "  port $port; check: floor $(first_line /floor.cgi); list page $(first_line '/InklyGuestbook.cgi?db=B15')"
    # wrk_run URL: "requests/s p50_ms p75_ms p90_ms p99_ms errors"
    wrk_run() { wrk -t"$wrk_threads" -c"$wrk_conns" -d"${wrk_seconds}s" --latency "$1" | wrk_summary; }
    urls=(floor list15 write)
    declare -A url=([floor]=/floor.cgi [list15]="/InklyGuestbook.cgi?db=B15" [write]="/InklyGuestbook.cgi?db=B15&mode=write")
    : >"$tools/wrk"
    for ((r = 1; r <= wrk_runs; r++)); do
        for u in "${urls[@]}"; do echo "$u $(wrk_run "$base${url[$u]}")" >>"$tools/wrk"; done
    done
    kill "$lighttpd_pid" 2>/dev/null || true
    wait "$lighttpd_pid" 2>/dev/null || true
    lighttpd_pid=
    floor_us=$(awk '$1 == "floor" { print $2 }' "$tools/direct")
    awk -v floor_us="$floor_us" -v cpus="$(nproc)" "$wrk_runs_awk"'
    END {
        label["floor"] = "static floor"; label["list15"] = "list page, 15 articles"; label["write"] = "signing form"
        printf "  %-24s %10s %19s %8s %8s %8s %8s %8s %s\n", "URL", "req/s", "(range of runs)", "x floor", "p50 ms", "p75 ms", "p90 ms", "p99 ms", "errors"
        f = median(runs["floor"])
        split("floor list15 write", order, " ")
        for (i = 1; i <= 3; i++) {
            c = order[i]; m = median(runs[c])
            printf "  %-24s %10.0f %8.0f - %8.0f %7.2fx %8.2f %8.2f %8.2f %8.2f %d\n", label[c], m, lo[c], hi[c], f / m, median(l50[c]), median(l75[c]), median(l90[c]), median(l99[c]), err[c]
        }
        printf "  (x floor: the floor'"'"'s requests/s over the URL'"'"'s, a time ratio as above.)\n"
        printf "  CGI through lighttpd is bound by the server'"'"'s fork: mod_cgi forks lighttpd'"'"'s single event\n"
        printf "  process for every request, so every URL runs at about the same rate, far below what the\n"
        printf "  programs allow: started directly, the floor takes %.3f ms, %.0f requests/s on one CPU\n", floor_us / 1000, 1e6 / floor_us
        printf "  (%d CPUs here). These figures measure the server; the direct figures above measure the program.\n", cpus
    }' "$tools/wrk"
fi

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
    if command -v perf >/dev/null; then
        echo "-- perf stat, 200 list requests"
        (cd "$tree" && perf stat -r 200 env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET QUERY_STRING=db=B15 \
            ./InklyGuestbook.cgi 2>&1 >/dev/null | grep -E 'task-clock|elapsed|page-faults|context') || true
    fi
fi
