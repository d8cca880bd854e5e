#!/usr/bin/env bash
# The cost of checking a board password: yescrypt at each cost parameter
# against DES, the program's own check, and the whole admin request.
#
#   bench/password-bench.sh [ROUNDS]     (default 20)
#
# BUILD_DIR: the build directory (default build/bench-password). It asserts
# nothing; the check should stay well under 100 ms.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/bench-password}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DINKLY_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target password_bench InklyGuestbook.cgi >/dev/null
"$build/password_bench" "${1:-20}" "$build/InklyGuestbook.cgi"
