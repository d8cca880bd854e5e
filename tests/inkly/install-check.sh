#!/bin/sh
# cmake --install lays out the operator's command and its manual beside the
# program:  install-check.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/inkly-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix/.log" 2>&1 || { cat "$prefix/.log"; exit 1; }
status=0
for f in InklyGuestbook.cgi tools/inkly tools/new-board tools/man/man1/inkly.1; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f"; status=1; }
done
[ -x "$prefix/tools/inkly" ] || { echo "tools/inkly is not executable"; status=1; }
"$prefix/tools/inkly" guard --help | grep -q '^usage: inkly guard' || { echo "the installed inkly does not run"; status=1; }
grep -q '^\.BI "guard ' "$prefix/tools/man/man1/inkly.1" || { echo "the installed manual is not the current one"; status=1; }
exit $status
