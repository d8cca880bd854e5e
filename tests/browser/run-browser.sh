#!/bin/bash
# The guestbook in a real browser: a fresh installation of the built program
# served by lighttpd (mod_cgi) on a free loopback port, and Debian's chromium
# driven by playwright-core through guestbook.test.mjs (node's test runner),
# and axe-core on every page of boards made by `inkly new` through
# accessibility.test.mjs; boards in Korean and German through
# languages.test.mjs; the owner's day (mail link, sign-in, deletions, a reply) through
# owner-day.test.mjs.
#
#   tests/browser/run-browser.sh BUILD_DIR [OUTPUT_DIR]
#
# BUILD_DIR holds the built InklyGuestbook.cgi. The screenshots of every page
# go to OUTPUT_DIR (default: test-output/browser/ in the repository).
# Missing pieces are installed: chromium and lighttpd with apt-get (as root),
# playwright-core and axe-core with npm (no browser is downloaded; CHROMIUM
# names another browser executable). As root the server runs as the system user
# "inkly-test" (created when missing), otherwise as the caller.
# KEEP=1 keeps the temporary folder (installation, mails, server log).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

usage() { echo "usage: $0 BUILD_DIR [OUTPUT_DIR]" >&2; exit 2; }
(($# == 1 || $# == 2)) || usage
build=$(cd "$1" && pwd) || usage
[[ -f $build/InklyGuestbook.cgi ]] || { echo "no InklyGuestbook.cgi in $build" >&2; exit 2; }
shots=${2:-$repo/test-output/browser}
export PATH=$PATH:/usr/sbin:/sbin
# shellcheck source-path=SCRIPTDIR source=../lib/system.sh
. "$repo/tests/lib/system.sh"

say() { printf 'run-browser: %s\n' "$*"; }
fail() { say "$*"; echo "0 passed, 1 failed"; exit 1; }

# --- what the test needs -------------------------------------------------------------
# (fonts-nanum: the Korean board's letters in its screenshots)
needs=(lighttpd:lighttpd node:nodejs npm:npm fonts-nanum)
# (CHROMIUM names a browser of the caller's choice: then none is installed)
[[ -n ${CHROMIUM:-} ]] || needs+=(chromium:chromium)
need_for_test 1 "${needs[@]}"
chromium=${CHROMIUM:-$(command -v chromium || true)}
[[ -x $chromium ]] || fail "no chromium executable ($chromium)"
# playwright-core and axe-core as the lock file pins them (npm ci again when
# one differs).
locked_version() {
    node -e 'const [lock, mod] = process.argv.slice(1, 3).map((f) => { try { return require(f); } catch { return {}; } });
             const want = lock.packages?.["node_modules/" + process.argv[3]]?.version;
             process.exit(want && want === mod.version ? 0 : 1);' \
        "$here/package-lock.json" "$here/node_modules/$1/package.json" "$1"
}
if ! locked_version playwright-core || ! locked_version axe-core; then
    say "installing playwright-core and axe-core with npm"
    # playwright-core alone downloads no browser; the skip setting is for safety.
    (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
        fail "npm ci failed in $here"
fi

# --- a fresh installation ------------------------------------------------------------------
test_user
work_dir browser

site=$work/site
mail=$work/mail
mkdir -p "$site/data/Guest1" "$mail" "$work/bin" "$work/log"
cp "$build/InklyGuestbook.cgi" "$site/"
# The catalogs of the fixed texts in other languages, as the installation has them.
[[ -d $build/locale ]] && cp -R "$build/locale" "$site/locale"
cp "$repo/tools/mail-standin" "$work/bin/mail-standin"
chmod 755 "$site/InklyGuestbook.cgi" "$work/bin/mail-standin"
[[ -d $repo/icon ]] && cp -R "$repo/icon" "$site/icon"
if [[ -d $repo/message ]]; then
    cp -R "$repo/message" "$site/message"
else
    # No templates in the tree yet: the least a page needs to be read as UTF-8.
    mkdir -p "$site/message"
    for page in list write admin; do
        printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Guestbook</title></head><body>\n' \
            > "$site/message/${page}head.html"
        printf '</body></html>\n' > "$site/message/${page}tail.html"
    done
    printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n' \
        > "$site/message/mailhead.txt"
    : > "$site/message/mailtail.txt"
    echo 'Help' > "$site/message/help.txt"
fi
# The boards of the accessibility test, one for each screen size, made as an
# operator makes a board: with the recommended settings of a new board.
inkly=$build/tools/inkly/inkly
[[ -x $inkly ]] || fail "no inkly in $build/tools/inkly"
a11y_boards="A11yDesktop A11yPhone A11ySmall"
for board in $a11y_boards; do
    # (as root, given to the server's user as the folders below are)
    owner=()
    ((EUID == 0)) && owner=(--owner "$user")
    "$inkly" new "$site" "$board" "${owner[@]}" > /dev/null || fail "inkly new $board failed"
done
# A board of 40 articles with the pager (inkly new turns it on) and a password.
paged_board=Paged
"$inkly" new "$site" "$paged_board" > /dev/null || fail "inkly new $paged_board failed"
printf 'CorrectHorseBatteryStaple\n' | "$inkly" passwd "$site" "$paged_board" --stdin > /dev/null ||
    fail "inkly passwd $paged_board failed"
for n in $(seq 1 40); do
    printf 'time-year=2026\ntime-mon=1\ntime-day=%d\ntime-hour=12\ntime-min=0\nremote-addr=192.0.2.1\nremote-host=\nquery-name=Visitor %d\nquery-text1=Entry number %d\n' \
        $(((n - 1) % 28 + 1)) "$n" "$n" > "$site/data/$paged_board/$n.dat"
done
echo 40 > "$site/data/$paged_board/lastnum.conf"
# Two moderated boards for the owner's day (desktop and phone), each with an
# owner's address, a password and three articles.
owner_boards="OwnerDesk OwnerPhone"
for board in $owner_boards; do
    "$inkly" new "$site" "$board" > /dev/null || fail "inkly new $board failed"
    printf 'AdminName=Owner\nAdminEmail=owner@example.com\nMailToAdmin=true\n' >> "$site/data/$board/db.conf"
    printf 'CorrectHorseBatteryStaple\n' | "$inkly" passwd "$site" "$board" --stdin > /dev/null ||
        fail "inkly passwd $board failed"
    "$inkly" guard "$site" "$board" Moderate=on > /dev/null || fail "inkly guard $board failed"
    for n in 1 2 3; do
        printf 'time-year=2026\ntime-mon=1\ntime-day=%d\ntime-hour=9\ntime-min=30\nremote-addr=192.0.2.%d\nremote-host=\nquery-name=Guest %d\nquery-text1=Entry %d\n' \
            "$n" "$n" "$n" "$n" > "$site/data/$board/$n.dat"
    done
    echo 3 > "$site/data/$board/lastnum.conf"
done
# A board in Korean and one in German, each with two articles.
language_boards="Korean:ko German:de"
for entry in $language_boards; do
    board=${entry%%:*}
    "$inkly" new "$site" "$board" > /dev/null || fail "inkly new $board failed"
    sed -i "s/^Language=.*/Language=${entry#*:}/" "$site/data/$board/db.conf"
    printf 'CorrectHorseBatteryStaple\n' | "$inkly" passwd "$site" "$board" --stdin > /dev/null ||
        fail "inkly passwd $board failed"
    for n in 1 2; do
        printf 'time-year=2026\ntime-mon=12\ntime-day=%d\ntime-hour=9\ntime-min=30\nremote-addr=192.0.2.1\nremote-host=\nquery-name=Visitor %d\nquery-text1=Entry number %d\n' \
            $((20 + n)) "$n" "$n" > "$site/data/$board/$n.dat"
    done
    echo 2 > "$site/data/$board/lastnum.conf"
done
if ((EUID == 0)); then
    chown -R "$user:$group" "$site" "$mail" "$work/log"
fi

# --- the server ---------------------------------------------------------------------------
conf=$work/lighttpd.conf
# shellcheck disable=SC2317 # called by start_on_free_port
start_server() {
    lighttpd_conf "$conf" "$site" "$1" "$work/log/error.log" data \
        "INKLY_SENDMAIL=$work/bin/mail-standin" "MAIL_STANDIN_DIR=$mail" "INKLY_SITE_URL=http://127.0.0.1:$1/"
    lighttpd_start "$conf" "$work/log/server.out"
}
if ! start_on_free_port 3 start_server; then
    cat "$work/log/server.out" "$work/log/error.log" 2> /dev/null
    fail "lighttpd did not start"
fi
say "lighttpd on http://127.0.0.1:$port/ (pid ${server_pids[0]}, as $user), site $site"

# --- the browser test ----------------------------------------------------------------------
mkdir -p "$shots" || fail "cannot create $shots"
rm -f "$shots"/*.png
(
    cd "$here" &&
        INKLY_BASE_URL="http://127.0.0.1:$port/" INKLY_INSTALL_DIR="$site" INKLY_MAIL_DIR="$mail" \
            INKLY_SHOTS_DIR="$shots" CHROMIUM="$chromium" INKLY_A11Y_BOARDS="$a11y_boards" \
            INKLY_PAGED_BOARD="$paged_board" INKLY_LANGUAGE_BOARDS="$language_boards" \
            INKLY_OWNER_BOARDS="$owner_boards" \
            node --test --test-concurrency=1 guestbook.test.mjs accessibility.test.mjs feed-pager.test.mjs \
            languages.test.mjs owner-day.test.mjs
)
status=$?
say "screenshots in $shots"
if ((status != 0)); then
    say "server log:"
    tail -20 "$work/log/error.log" 2> /dev/null
fi
exit $status
