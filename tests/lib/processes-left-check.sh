#!/usr/bin/env bash
# processes-left-check.sh: the check that ends every test run
# (processes-left.sh) against a run of its own, a marker no other process
# carries: a process left with the marker as the servers' user (in a session
# of its own, as a server is), and one that carries only the mail program's
# form of it, each fail the check, are named and are ended; with none left the
# check passes. The mail program's form reaching a real mail program is a
# page test's (MailTest.TheMailProgramCarriesTheRunsMarker).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=system.sh
. "$here/system.sh"
test_user
work_dir processes-left-check
run_id="processes-left-check.$$.$RANDOM"
pids=()
# shellcheck disable=SC2317 # called by system.sh's exit trap
cleanup_more() { ((${#pids[@]})) && kill -KILL "${pids[@]}" 2> /dev/null; }

# left VARIABLE: a sleep in a session of its own, as the servers' user, with
# VARIABLE=$run_id (the marker) in its environment; its pid in $left_pid.
left() {
    local i
    setsid env "$1=$run_id" "${as_user[@]}" sleep 300 &
    left_pid=$!
    pids+=("$left_pid")
    # (until it runs the sleep with the marker)
    for ((i = 0; i < 100; i++)); do
        grep -qzxF "$1=$run_id" "/proc/$left_pid/environ" 2> /dev/null &&
            [[ $(tr -d '\0' < "/proc/$left_pid/cmdline" 2> /dev/null) == sleep300 ]] && return 0
        sleep 0.05
    done
    return 1
}

# check_left VARIABLE: the check fails naming the process, and ends it.
check_left() {
    local out rc
    if ! left "$1"; then
        bad "a process left with $1 starts"
        return
    fi
    out=$(bash "$here/processes-left.sh" "$run_id")
    rc=$?
    if ((rc == 1)) && grep -q "^     $left_pid: sleep 300" <<< "$out"; then
        ok "a process left with $1 (as $user) fails the check, named"
    else
        bad "a process left with $1 (as $user) fails the check, named" "status $rc" "$out"
    fi
    if gone "$left_pid"; then
        ok "the check ends the process left with $1"
    else
        bad "the check ends the process left with $1"
    fi
}

# gone PID...: whether each has ended (waited for when it is a child).
gone() {
    local p i
    for p in "$@"; do
        for ((i = 0; i < 50; i++)); do
            [[ $(_process_state "$p") == Z ]] && wait "$p" 2> /dev/null
            kill -0 "$p" 2> /dev/null || break
            sleep 0.1
        done
        kill -0 "$p" 2> /dev/null && return 1
    done
    return 0
}

# check_nginx: nginx, which writes its title over its environment, started
# by nginx_start (the marker on its command line): its master fails the
# check, and its worker, which shows the marker nowhere, is ended with it.
check_nginx() {
    local run=$work/nginx p master worker out rc i
    mkdir -p "$run"
    p=$(free_port) || { bad "a free port for nginx"; return; }
    nginx_conf "$run" "$run" "127.0.0.1:$p" "$run/error.log" 8 "return 200;"
    chown -R "$user:$group" "$run"
    INKLY_TEST_RUN=$run_id nginx_start "$run" "$run/error.log" "$run/output.log"
    master=${server_pids[-1]}
    # (the check, not stop_servers, is to end it)
    server_pids=()
    pids+=("$master")
    worker=
    for ((i = 0; i < 100; i++)); do
        worker=$(pgrep -P "$master" | head -n 1)
        [[ -n $worker ]] && break
        sleep 0.05
    done
    if [[ -z $worker ]]; then
        bad "nginx starts with a worker" "$(cat "$run/output.log" "$run/error.log" 2> /dev/null)"
        return
    fi
    pids+=("$worker")
    out=$(bash "$here/processes-left.sh" "$run_id")
    rc=$?
    if ((rc == 1)) && grep -q "^     $master: nginx: master process" <<< "$out"; then
        ok "an nginx left (as $user) fails the check, named"
    else
        bad "an nginx left (as $user) fails the check, named" "status $rc" "$out"
    fi
    if gone "$master" "$worker"; then
        ok "the check ends the nginx left and its worker"
    else
        bad "the check ends the nginx left and its worker"
    fi
}

check_left INKLY_TEST_RUN
check_left MAIL_TEST_RUN
if command -v nginx > /dev/null && command -v pgrep > /dev/null; then
    check_nginx
else
    note "no nginx (or pgrep) here: the check of a server whose title covers its environment is not run"
fi

out=$(bash "$here/processes-left.sh" "$run_id")
rc=$?
if ((rc == 0)); then
    ok "with no process left the check passes"
else
    bad "with no process left the check passes" "status $rc" "$out"
fi

results_line
((failed == 0))
