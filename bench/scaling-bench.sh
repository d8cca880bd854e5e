#!/usr/bin/env bash
# What one machine serves: list pages and posts per second through lighttpd,
# the program as CGI (mod_cgi, a process per request) and as a FastCGI server
# (mod_fastcgi starting one long-lived process per core), with the server and
# the program pinned to 1 and then 2 cores (taskset) and wrk on other cores.
#
#   bench/scaling-bench.sh [BUILD_DIR]      (default build/release)
#
# The installation is the build's `cmake --install` with its own templates,
# in a temporary folder (its file system is printed: a post's flushes cost
# what they cost there), one board of 15 articles, 15 a page, no mail.
# Settings (environment): WRK_SECONDS (10), WRK_CONNECTIONS (16), WRK_RUNS
# (3, the median is shown), CORE_SETS ("1 2": the core counts measured).
# Needs lighttpd, wrk, curl and taskset and at least 4 cores for the 2-core
# figures; it asserts nothing.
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
need_packages lighttpd wrk curl || exit 1
seconds=${WRK_SECONDS:-10} conns=${WRK_CONNECTIONS:-16} runs=${WRK_RUNS:-3}
read -ra core_sets <<< "${CORE_SETS:-1 2}"
cpus=$(nproc)

installed_site scaling-bench
mkdir -p "$site/data/Bench" "$work/run"
chown -R "$user:$group" "$site/data" "$work/run"

# conf MODE PORT PROCS: the lighttpd configuration of a run.
conf() {
    local mode=$1 port=$2 procs=$3
    lighttpd_conf "$work/run/lighttpd.conf" "$site" "$port" "$work/run/error.log" "data|tools" \
        "INKLY_SENDMAIL=/nonexistent"
    cat >> "$work/run/lighttpd.conf" << EOF
server.max-connections = 1024
EOF
    if [[ $mode == fastcgi ]]; then
        # The same URL, handed to long-lived processes instead of mod_cgi.
        sed -i 's/"mod_cgi" )/"mod_cgi", "mod_fastcgi" )/; /^cgi.assign/d' "$work/run/lighttpd.conf"
        cat >> "$work/run/lighttpd.conf" << EOF
fastcgi.server = ( "/InklyGuestbook.cgi" => ( (
    "socket" => "$work/run/fcgi.sock", "bin-path" => "$site/InklyGuestbook.cgi",
    "bin-environment" => ( "PATH" => "/usr/bin:/bin" ),
    "max-procs" => $procs, "check-local" => "disable" ) ) )
EOF
    fi
}
# serve MODE CORES: lighttpd (and so the program) on the cores 0..CORES-1.
serve() {
    local mode=$1 cores=$2 try
    for ((try = 0; try < 5; try++)); do
        port=$(free_port) || return 1
        conf "$mode" "$port" "$cores"
        chown -R "$user:$group" "$work/run"
        rm -f "$work/run"/fcgi.sock*
        in_background taskset -c "0-$((cores - 1))" "${as_user[@]}" lighttpd -D -f "$work/run/lighttpd.conf" \
            >> "$work/run/output.log" 2>&1
        wait_ready "$port" && return 0
        stop_servers
    done
    return 1
}

# The board: the admin form's save, then 15 articles.
serve cgi 1 || { echo "lighttpd does not start" >&2; tail "$work/run/"*.log >&2; exit 1; }
base=http://127.0.0.1:$port/InklyGuestbook.cgi
curl -s -o /dev/null --data "db=Bench&mode=adminsave&cPassword=pw&cPassword2=pw&cMessage=Bench&cHomeURL=&cHomeTarget=&cBackURL=&cBackTarget=&cLinkTarget=&cViewMode=0&cHTMLMode=false&cAdminName=A&cAdminEmail=a%40example.com&cMailToAdmin=false&cTableWidth=600&cArticlesPerPage=15&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must" "$base"
for i in $(seq 1 15); do
    curl -s -o /dev/null --data "Name=Visitor+$i&Email=v%40example.com&Text=An+article+of+a+few+words+number+$i%0D%0Aand+a+second+line." "$base?db=Bench&mode=writesave"
done
list_bytes=$(curl -s "$base?db=Bench" | wc -c)
stop_servers
[[ $(cat "$site/data/Bench/lastnum.conf" 2> /dev/null) == 15 ]] || { echo "the board was not set up" >&2; exit 1; }

cat > "$work/post.lua" << 'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "Name=Bench+Visitor&Email=b%40example.com&Text=A+benchmark+article%0D%0Aof+two+lines."
EOF

# measure MODE CORES WHAT: the median requests/s of $runs wrk runs.
measure() {
    local mode=$1 cores=$2 what=$3 r out rates=() errors=0
    local -a args=()
    [[ $what == post ]] && args=(-s "$work/post.lua")
    local url="$base?db=Bench"
    [[ $what == post ]] && url="$base?db=Bench&mode=writesave"
    for ((r = 0; r < runs; r++)); do
        out=$(taskset -c "$cores-$((cpus - 1))" wrk -t2 -c"$conns" -d"${seconds}s" "${args[@]}" "$url")
        rates+=("$(awk '/Requests\/sec/ { print $2 }' <<< "$out")")
        errors=$((errors + $(awk '/Non-2xx/ { e += $NF } /Socket errors/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 } END { print e + 0 }' <<< "$out")))
    done
    printf '%s\n' "${rates[@]}" | sort -n | awk -v e="$errors" '{ a[NR] = $1 } END { printf "%.0f (runs %.0f-%.0f, %d errors)", a[int((NR + 1) / 2)], a[1], a[NR], e }'
}

echo "machine: $cpus cores ($(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), shared"
echo "data on: $(df -T "$site/data" | awk 'NR == 2 { print $2 " (" $1 ")" }'); list page $list_bytes bytes"
echo "wrk: $conns connections, 2 threads, ${seconds} s a run, median of $runs runs; server on cores 0..N-1, wrk on the rest"
printf '%-8s %-6s %-10s %s\n' mode cores what "requests/s"
for cores in "${core_sets[@]}"; do
    if ((cores + 2 > cpus)); then
        echo "($cores cores: too few cores here to keep wrk apart; skipped)"
        continue
    fi
    for mode in cgi fastcgi; do
        serve "$mode" "$cores" || { echo "lighttpd ($mode) does not start" >&2; tail "$work/run/"*.log >&2; exit 1; }
        base=http://127.0.0.1:$port/InklyGuestbook.cgi
        for what in list post; do
            printf '%-8s %-6s %-10s %s\n' "$mode" "$cores" "$what" "$(measure "$mode" "$cores" "$what")"
        done
        stop_servers
    done
done
echo "articles posted: $(cat "$site/data/Bench/lastnum.conf")"
