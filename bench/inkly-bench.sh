#!/usr/bin/env bash
# The operator's command on large boards: import, export and check of boards
# of 10,000 and 100,000 articles (or the sizes given), with the time and the
# peak memory (VmHWM) of each run.
#
#   bench/inkly-bench.sh [SIZE...]        (default 10000 100000)
#
# For each size an export file of SIZE articles is made (UTF-8 and Korean
# text, a comment of three lines ending in CR, every field), then:
#   import       appended into an empty board (new numbers, as a board in use
#                takes them)
#   import-keep  restored into another empty board with --keep-numbers
#   export       the first board written out again
#   check        inkly check of the first board
# Each import stores every article as a post does: written and flushed, the
# folder flushed and lastnum.conf advanced once per batch. With NOSYNC=1 the
# runs are repeated with bench/nosync.c preloaded (no flush at all), which
# separates what the disk costs from what the command costs.
# The peak memory must not grow with the board: compare the sizes' rows.
# Prints a table; asserts nothing.
#
# Settings (environment): BUILD_DIR (default build/bench), INKLY (a built
# inkly to use instead), BENCH_DIR (parent of the scratch installation,
# default /var/tmp), NOSYNC (1: also the runs without flushes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
build=${BUILD_DIR:-$root/build/bench}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if [ -z "${INKLY:-}" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DINKLY_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target inkly >/dev/null
    INKLY=$build/tools/inkly/inkly
fi
tree=$(mktemp -d "${BENCH_DIR:-/var/tmp}/inkly-bench.XXXXXX")
trap 'rm -rf "$tree"' EXIT
tools=$tree/.tools
mkdir -p "$tools" "$tree/data"
cc -O2 -o "$tools/peak_rss" "$here/peak_rss.c"
cc -O2 -shared -fPIC -o "$tools/nosync.so" "$here/nosync.c" -ldl

# make_export N FILE: an export of N articles, as inkly export writes one.
make_export() {
    awk -v n="$1" 'BEGIN {
        print "{\"type\":\"settings\",\"board\":\"Src\",\"lastnum\":" n ",\"settings\":{\"MailToAdmin\":\"false\"}}"
        for (i = 1; i <= n; i++)
            printf "{\"type\":\"article\",\"number\":%d,\"fields\":{\"time-year\":\"2026\",\"time-mon\":\"%d\"," \
                "\"time-day\":\"%d\",\"time-hour\":\"%d\",\"time-min\":\"%d\",\"remote-addr\":\"192.0.2.%d\"," \
                "\"remote-host\":\"host%d.example\",\"query-name\":\"\xea\xb9\x80\xec\xb2\xa0\xec\x88\x98 %d\"," \
                "\"query-email\":\"v%d@example.org\",\"query-homeurl\":\"http://example.org/%d/\"," \
                "\"query-text\":[\"\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94, article %d\\r\"," \
                "\"a second line of some length, as visitors write them\\r\",\"last\"]}}\n",
                i, i % 12 + 1, i % 28 + 1, i % 24, i % 60, i % 250, i, i, i, i, i
    }' > "$2"
}

# run LABEL PRELOAD ARGS...: one inkly run; appends "LABEL seconds KiB".
run() {
    local label=$1 preload=$2 start end kib
    shift 2
    start=$(date +%s%N)
    if [ -n "$preload" ]; then
        kib=$(LD_PRELOAD=$preload "$tools/peak_rss" "$INKLY" "$@" 3>&1 >/dev/null 2>"$tools/err") ||
            { echo "inkly $*: $(cat "$tools/err")" >&2; exit 1; }
    else
        kib=$("$tools/peak_rss" "$INKLY" "$@" 3>&1 >/dev/null 2>"$tools/err") ||
            { echo "inkly $*: $(cat "$tools/err")" >&2; exit 1; }
    fi
    end=$(date +%s%N)
    echo "$label $(((end - start) / 1000)) $kib" >>"$tools/results"
}

: >"$tools/results"
modes=("")
[ "${NOSYNC:-0}" = 1 ] && modes+=("$tools/nosync.so")
for n in "${sizes[@]}"; do
    make_export "$n" "$tools/in.jsonl"
    for preload in "${modes[@]}"; do
        tag=$n
        [ -n "$preload" ] && tag="$n(noflush)"
        rm -rf "$tree/data/A" "$tree/data/K" && mkdir "$tree/data/A" "$tree/data/K"
        sync
        run "$tag import" "$preload" import "$tree" A "$tools/in.jsonl"
        run "$tag import-keep" "$preload" import "$tree" K "$tools/in.jsonl" --keep-numbers
        sync
        run "$tag export" "$preload" export "$tree" A -o "$tools/out.jsonl"
        run "$tag check" "$preload" check "$tree" A
        # (the round trip is whole: the restored board exports the same articles)
        "$INKLY" export "$tree" K | tail -n +2 | cmp -s - <(tail -n +2 "$tools/out.jsonl") ||
            { echo "the restored board differs from the first" >&2; exit 1; }
    done
done

printf '%-22s %-12s %10s %14s %12s\n' "board" "run" "seconds" "us/article" "VmHWM KiB"
awk '{ n = $1; sub(/\(.*/, "", n); printf "%-22s %-12s %10.2f %14.1f %12s\n", $1, $2, $3 / 1e6, $3 / n, $4 }' \
    "$tools/results"
