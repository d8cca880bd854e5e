#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) and runs each
# for a bounded time on its seed corpus in fuzz/corpus/<target>/.  Exits
# non-zero when a target finds a crash, a failed check, a leak or a hang.
#
#   fuzz/run-fuzz.sh            20 s a target (the short run)
#   fuzz/run-fuzz.sh 600        the longer run: 10 minutes a target
#   fuzz/run-fuzz.sh 60 fuzz_jot_run fuzz_filter    only these targets
#
# BUILD_DIR (default build/fuzz) holds the build, the inputs the runs found
# (work/<target>/corpus, kept between runs) and any crash input
# (work/<target>/crash-*, leak-*, timeout-*).  Reproduce one with
# build/fuzz/<target> /absolute/path/of/the/file (fuzz_jot_run changes its
# working directory, so give it absolute paths).
# The seed corpus in the repository is only read, never written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-20}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_request fuzz_namevalue fuzz_filter fuzz_address fuzz_jot_run fuzz_html fuzz_fold)
build=${BUILD_DIR:-$root/build/fuzz}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get install -y clang libclang-rt-14-dev >/dev/null ||
            { apt-get update >/dev/null && apt-get install -y clang libclang-rt-14-dev >/dev/null; }
    else
        echo "run-fuzz: clang and libFuzzer (libclang-rt-14-dev) are needed" >&2
        exit 2
    fi
fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
    work=$build/work/$t
    mkdir -p "$work/corpus"
    dict=()
    [ -f "$here/$t.dict" ] && dict=(-dict="$here/$t.dict")
    echo "== $t: $seconds s"
    if "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" "${dict[@]}" "$work/corpus" "$here/corpus/$t" \
        >"$work/last-run.log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|DONE' \
            "$work/last-run.log" | tr '\n' ' '
        echo
    else
        status=1
        echo "!! $t failed; log: $work/last-run.log"
        grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$work/last-run.log" || true
    fi
done
exit $status
