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
run_id="processes-left-check.$$.$RANDOM"
pids=()
cleanup() { ((${#pids[@]})) && kill -KILL "${pids[@]}" 2> /dev/null; }
trap cleanup EXIT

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
    local out rc i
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
    for ((i = 0; i < 50; i++)); do
        [[ $(_process_state "$left_pid") == Z ]] && wait "$left_pid" 2> /dev/null
        kill -0 "$left_pid" 2> /dev/null || break
        sleep 0.1
    done
    if kill -0 "$left_pid" 2> /dev/null; then
        bad "the check ends the process left with $1"
    else
        ok "the check ends the process left with $1"
    fi
}

check_left INKLY_TEST_RUN
check_left MAIL_TEST_RUN

out=$(bash "$here/processes-left.sh" "$run_id")
rc=$?
if ((rc == 0)); then
    ok "with no process left the check passes"
else
    bad "with no process left the check passes" "status $rc" "$out"
fi

results_line
((failed == 0))
