#!/usr/bin/env bash
# system-check.sh: what tests/lib/system.sh promises the system tests, the
# benchmarks and the demo: free_port takes its ports from TEST_PORTS only,
# refuses a TEST_PORTS that is no range and gives none when every port of
# the range is taken; the lighttpd and nginx configurations carry the run's
# marker to the programs their servers start.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=system.sh
. "$here/system.sh"
work_dir system-check

# --- TEST_PORTS ---------------------------------------------------------------
p=$(free_port) || p=
if [[ -z $p ]]; then
    bad "free_port gives a port"
else
    check "free_port with TEST_PORTS=$p-$p gives $p" [ "$(TEST_PORTS=$p-$p free_port)" = "$p" ]
fi
lo=$((30000 + RANDOM % 20000))
outside=()
for ((i = 0; i < 20; i++)); do
    q=$(TEST_PORTS=$lo-$((lo + 9)) free_port) || continue
    ((q >= lo && q <= lo + 9)) || outside+=("$q")
done
check "free_port keeps within TEST_PORTS=$lo-$((lo + 9))" [ ${#outside[@]} = 0 ]
for range in 5000 40000-30000 0-10 30000-70000 a-b "30000 - 30010"; do
    if out=$(TEST_PORTS=$range free_port 2>&1); then
        bad "TEST_PORTS=\"$range\" is refused" "free_port gave $out"
    else
        check "TEST_PORTS=\"$range\" is refused, with a message naming it" grep -qF "$range" <<< "$out"
    fi
done
# A range whose one port something listens on gives no port.
if command -v python3 > /dev/null && [[ -n $p ]]; then
    python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("up", flush=True); time.sleep(60)' "$p" > "$work/listener.out" 2>&1 &
    listener=$!
    for ((i = 0; i < 100; i++)); do
        [[ -s $work/listener.out ]] && break
        sleep 0.05
    done
    if TEST_PORTS=$p-$p free_port > /dev/null; then
        bad "with TEST_PORTS=$p-$p and $p taken, free_port gives none"
    else
        ok "with TEST_PORTS=$p-$p and $p taken, free_port gives none"
    fi
    kill "$listener" 2> /dev/null
    wait "$listener" 2> /dev/null
else
    note "no python3 to listen on a port: the taken range is not checked"
fi

# --- the run's marker -----------------------------------------------------------
if ((${#run_marker[@]} == 0)); then
    note "not run by ctest (no INKLY_TEST_RUN): the marker is not checked"
else
    lighttpd_conf "$work/cgi.conf" "$work" 8080 "$work/error.log" data "A=1"
    lighttpd_conf --fastcgi "$work/s" "$work/fcgi.conf" "$work" 8080 "$work/error.log" data "A=1"
    nginx_conf "$work" "$work" 127.0.0.1:8080 "$work/error.log" 8 "fastcgi_pass unix:$work/s;"
    for conf in cgi.conf fcgi.conf; do
        for pair in "${run_marker[@]}"; do
            check "lighttpd's $conf gives the programs ${pair%%=*}" \
                grep -qF "\"${pair%%=*}\" => \"${pair#*=}\"" "$work/$conf"
        done
    done
    for pair in "${run_marker[@]}"; do
        check "nginx gives the program ${pair%%=*} (fastcgi_param)" \
            grep -qF "fastcgi_param ${pair%%=*} ${pair#*=};" "$work/nginx.conf"
    done
fi

results_line
((failed == 0))
