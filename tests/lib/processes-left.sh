#!/usr/bin/env bash
# processes-left.sh MARKER: the check that ends every test run. Every test
# runs with INKLY_TEST_RUN=MARKER (the build directory) in its environment,
# which the servers and programs it starts inherit; where a test, a server or
# the program builds an environment of its own, the tests' harness adds
# INKLY_TEST_RUN=MARKER and MAIL_TEST_RUN=MARKER (which the program hands on
# to its mail program) to it. A process still carrying either after the
# other tests ended was left behind by the run. Those that end
# within 10 seconds (a mail program finishing its message) are waited for;
# any other is named, ended (TERM, then KILL; with the process group it
# leads, if it leads one) and fails the check. Processes
# of other runs on the machine carry another marker, or none, and are never
# touched.
set -uo pipefail
marker=${1:?usage: processes-left.sh MARKER}

# The processes whose environment holds the marker (not this script's own:
# the check runs without it), and those whose command line holds
# "INKLY_TEST_RUN=MARKER;": nginx writes its title over its environment, so
# the tests start it with the marker as an env directive (-g, nginx_start).
marked() {
    local f pid self
    {
        # (the grep over the command lines holds the words itself: its own
        # process id, written first, is left out)
        sh -c 'echo "$$"; exec grep -lF -e "$1" /proc/[0-9]*/cmdline 2> /dev/null' sh "INKLY_TEST_RUN=$marker;"
        # (one grep over every environment: NUL-separated entries, whole ones)
        grep -lzxF -e "INKLY_TEST_RUN=$marker" -e "MAIL_TEST_RUN=$marker" /proc/[0-9]*/environ 2> /dev/null
    } | {
        read -r self
        while IFS= read -r f; do
            pid=${f#/proc/}
            pid=${pid%/*}
            [[ $pid == "$$" || $pid == "$self" ]] || echo "$pid"
        done
    } | sort -un
}

left=()
for ((i = 0; i < 20; i++)); do
    mapfile -t left < <(marked)
    ((${#left[@]} == 0)) && break
    sleep 0.5
done
if ((${#left[@]} == 0)); then
    echo "ok   no process of this test run is left"
    exit 0
fi
echo "FAIL processes of this test run are left:"
for p in "${left[@]}"; do
    echo "     $p: $(tr '\0' ' ' < "/proc/$p/cmdline" 2> /dev/null)"
done
# (and the process group of each that leads one: a server's workers, which
# may not show the marker, go with it)
groups=()
for p in "${left[@]}"; do
    stat=$(cat "/proc/$p/stat" 2> /dev/null) || continue
    read -r _ _ pgid _ <<< "${stat##*) }"
    [[ $pgid == "$p" ]] && groups+=("-$p")
done
kill -TERM -- "${left[@]}" "${groups[@]}" 2> /dev/null
sleep 1
kill -KILL -- "${left[@]}" "${groups[@]}" 2> /dev/null
exit 1
