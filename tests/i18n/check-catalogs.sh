#!/usr/bin/env bash
# The catalogs hold every fixed text of the sources and no other, each
# translated and none fuzzy, in every shipped language; their formats agree
# with the texts' (msgfmt --check).
#
#   tests/i18n/check-catalogs.sh SOURCE_DIR
set -euo pipefail
cd "$1"
# shellcheck source=tools/lib/catalogs.sh
. tools/lib/catalogs.sh
for tool in xgettext msgmerge msgattrib msgcmp msgfmt; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

extract_texts "$work/fresh.pot"
texts() { msgcat --no-wrap --sort-output "$1" 2>/dev/null | grep '^msgid "..*"' || true; }
if ! diff <(texts po/inkly.pot) <(texts "$work/fresh.pot") >"$work/pot.diff"; then
    fail "po/inkly.pot is not the sources' texts (run tools/update-catalogs):"
    cat "$work/pot.diff"
fi
languages=(en ko de fr es ja)
for language in "${languages[@]}"; do
    po=po/$language.po
    [ -f "$po" ] || { fail "$po is missing"; continue; }
    # every text of the sources translated ...
    msgcmp "$po" "$work/fresh.pot" 2>"$work/cmp" || { fail "$po lacks texts:"; head -20 "$work/cmp"; }
    untranslated=$(msgattrib --untranslated --no-obsolete "$po" | grep -c '^msgid "..*"' || true)
    fuzzy=$(msgattrib --only-fuzzy --no-obsolete "$po" | grep -c '^msgid "..*"' || true)
    [ "$untranslated" -eq 0 ] || fail "$po: $untranslated texts without a translation"
    [ "$fuzzy" -eq 0 ] || fail "$po: $fuzzy fuzzy translations"
    # ... and none that the sources no longer have
    msgmerge --quiet --no-fuzzy-matching -o "$work/merged.po" "$po" "$work/fresh.pot"
    stale=$(msgattrib --only-obsolete "$work/merged.po" | grep -c '^#~ msgid "..*"' || true)
    [ "$stale" -eq 0 ] || { fail "$po: $stale texts the sources no longer have:"; msgattrib --only-obsolete "$work/merged.po" | grep '^#~ msgid'; }
    msgfmt --check -o /dev/null "$po" 2>"$work/fmt" || { fail "$po does not compile:"; cat "$work/fmt"; }
    grep -q "^\"Language: $language\\\\n\"" "$po" || fail "$po does not name its language $language"
done
[ "$failed" -eq 0 ] && echo "catalogs: ${#languages[@]} languages, $(texts "$work/fresh.pot" | wc -l) texts each, complete"
exit "$failed"
