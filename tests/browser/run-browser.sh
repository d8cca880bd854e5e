#!/bin/bash
# The guestbook in a real browser: a fresh installation of the built program
# served by lighttpd (mod_cgi) on a free loopback port, and Debian's chromium
# driven by playwright-core through guestbook.test.mjs (node's test runner).
#
#   tests/browser/run-browser.sh BUILD_DIR [OUTPUT_DIR]
#
# BUILD_DIR holds the built InklyGuestbook.cgi. The screenshots of every page
# go to OUTPUT_DIR (default: test-output/browser/ in the repository).
# Missing pieces are installed: chromium and lighttpd with apt-get (as root),
# playwright-core with npm (no browser is downloaded; CHROMIUM names another
# browser executable). As root the server runs as the system user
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

say() { printf 'run-browser: %s\n' "$*"; }
fail() { say "$*"; echo "0 passed, 1 failed"; exit 1; }

# --- what the test needs -------------------------------------------------------------
chromium=${CHROMIUM:-$(command -v chromium || true)}
missing=()
[[ -n $chromium ]] || missing+=(chromium)
command -v lighttpd > /dev/null || missing+=(lighttpd)
command -v node > /dev/null || missing+=(nodejs)
command -v npm > /dev/null || missing+=(npm)
if ((${#missing[@]})); then
    if ((EUID != 0)); then
        say "missing ${missing[*]} (install them, or run as root); skipping"
        echo "0 passed, 0 failed, 1 skipped"
        exit 77
    fi
    say "installing ${missing[*]}"
    # Installing lighttpd must not start the system's own server on port 80
    # of every address: a policy that refuses service starts, meanwhile.
    policy=/usr/sbin/policy-rc.d
    own_policy=
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && own_policy=1
    fi
    apt-get -o DPkg::Lock::Timeout=600 update -qq > /dev/null
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" > /dev/null
    rc=$?
    [[ -n $own_policy ]] && rm -f "$policy"
    ((rc == 0)) || fail "apt-get install ${missing[*]} failed"
    chromium=${CHROMIUM:-$(command -v chromium || true)}
fi
[[ -x $chromium ]] || fail "no chromium executable ($chromium)"
# playwright-core as the lock file pins it (npm ci again when it differs).
locked_version() {
    node -e 'const [lock, mod] = process.argv.slice(1).map((f) => { try { return require(f); } catch { return {}; } });
             const want = lock.packages?.["node_modules/playwright-core"]?.version;
             process.exit(want && want === mod.version ? 0 : 1);' \
        "$here/package-lock.json" "$here/node_modules/playwright-core/package.json"
}
if ! locked_version; then
    say "installing playwright-core with npm"
    # playwright-core alone downloads no browser; the skip setting is for safety.
    (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error) ||
        fail "npm ci failed in $here"
fi

# --- the user the server runs as --------------------------------------------------------
if ((EUID == 0)); then
    user=inkly-test
    if ! id -u "$user" > /dev/null 2>&1; then
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin "$user" || fail "cannot create the user $user"
    fi
    group=$(id -gn "$user")
else
    user=$(id -un)
    group=$(id -gn)
fi

# --- a fresh installation ------------------------------------------------------------------
work=$(mktemp -d /tmp/inkly-browser.XXXXXX) || exit 1
chmod 755 "$work"
server_pid=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    if [[ -n $server_pid ]]; then
        kill "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null
    fi
    if [[ -n ${KEEP:-} ]]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

site=$work/site
mail=$work/mail
mkdir -p "$site/data/Guest1" "$mail" "$work/bin" "$work/log"
cp "$build/InklyGuestbook.cgi" "$site/"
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
if ((EUID == 0)); then
    chown -R "$user:$group" "$site" "$mail" "$work/log"
fi

# --- the server ---------------------------------------------------------------------------
free_port() {
    node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}
conf=$work/lighttpd.conf
start_server() {
    {
        echo 'server.modules = ( "mod_access", "mod_setenv", "mod_cgi" )'
        echo "server.document-root = \"$site\""
        echo 'server.bind = "127.0.0.1"'
        echo "server.port = $port"
        echo "server.errorlog = \"$work/log/error.log\""
        if ((EUID == 0)); then
            echo "server.username = \"$user\""
            echo "server.groupname = \"$group\""
        fi
        echo 'mimetype.assign = ( ".html" => "text/html; charset=utf-8",'
        echo '                    ".txt" => "text/plain; charset=utf-8", ".gif" => "image/gif" )'
        echo 'cgi.assign = ( ".cgi" => "" )'
        echo 'setenv.add-environment = ('
        echo "    \"INKLY_SENDMAIL\" => \"$work/bin/mail-standin\","
        echo "    \"MAIL_STANDIN_DIR\" => \"$mail\","
        echo '    "PATH" => "/usr/bin:/bin" )'
        # shellcheck disable=SC2016 # lighttpd's syntax
        echo '$HTTP["url"] =~ "^/data(/|$)" { url.access-deny = ( "" ) }'
    } > "$conf"
    lighttpd -D -f "$conf" >> "$work/log/server.out" 2>&1 &
    server_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        kill -0 "$server_pid" 2> /dev/null || { wait "$server_pid" 2> /dev/null; server_pid=; return 1; }
        if (printf 'HEAD /icon/line.gif HTTP/1.0\r\n\r\n' > "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}
started=
for try in 1 2 3; do
    port=$(free_port) || fail "no free port"
    if start_server; then started=1; break; fi
    say "lighttpd did not start on port $port (try $try)"
done
if [[ -z $started ]]; then
    cat "$work/log/server.out" "$work/log/error.log" 2> /dev/null
    fail "lighttpd did not start"
fi
say "lighttpd on http://127.0.0.1:$port/ (pid $server_pid, as $user), site $site"

# --- the browser test ----------------------------------------------------------------------
mkdir -p "$shots" || fail "cannot create $shots"
rm -f "$shots"/*.png
(
    cd "$here" &&
        INKLY_BASE_URL="http://127.0.0.1:$port/" INKLY_INSTALL_DIR="$site" INKLY_MAIL_DIR="$mail" \
            INKLY_SHOTS_DIR="$shots" CHROMIUM="$chromium" \
            node --test guestbook.test.mjs
)
status=$?
say "screenshots in $shots"
if ((status != 0)); then
    say "server log:"
    tail -20 "$work/log/error.log" 2> /dev/null
fi
exit $status
