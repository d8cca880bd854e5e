# shellcheck shell=bash
# Installs the Debian packages named as arguments that are not installed yet.
# apt-get update runs once, and only when something is missing.
# Without root it fails and names what is missing, unless PACKAGES_SUDO is set
# (tools/run-demo sets it): then the install runs through sudo.
need_packages() {
    local missing=()
    local p
    local sudo=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        if [ -z "${PACKAGES_SUDO:-}" ] || ! command -v sudo >/dev/null 2>&1; then
            echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "installing: ${missing[*]}"
    # Debian starts an installed server (lighttpd, apache2, nginx) at once, on
    # port 80 of every address; here only servers on the loopback address,
    # started by the scripts themselves, may run. A policy that refuses every
    # service start stands for the time of the install (unless the machine has
    # a policy of its own), removed by the subshell's exit trap even when the
    # install is interrupted.
    (
        policy=/usr/sbin/policy-rc.d
        if [ ! -e "$policy" ]; then
            trap '"${sudo[@]}" rm -f "$policy"' EXIT
            trap 'exit 130' INT TERM
            "${sudo[@]}" sh -c "printf '#!/bin/sh\\nexit 101\\n' > $policy && chmod 755 $policy" || exit 1
        fi
        # (another install, say a test run side by side, may hold the lock)
        apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
        # An update that fails leaves the old lists, which may still do.
        [ -n "${_APT_UPDATED:-}" ] || "${apt[@]}" update -qq || true
        "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    ) || return 1
    _APT_UPDATED=1
}

# missing_packages ITEM...: prints on one line the packages still needed. An
# ITEM COMMAND:PACKAGE needs PACKAGE when COMMAND is not found (on PATH or in
# /usr/sbin, /sbin: a command may come from elsewhere than Debian, as node and
# npm often do); a plain PACKAGE is needed when it is not installed.
missing_packages() {
    local item
    local pkgs=()
    for item in "$@"; do
        if [ "${item#*:}" = "$item" ]; then
            dpkg-query -W -f='${Status}' "$item" 2>/dev/null | grep -q "install ok installed" || pkgs+=("$item")
        else
            PATH=$PATH:/usr/sbin:/sbin command -v "${item%%:*}" >/dev/null 2>&1 || pkgs+=("${item#*:}")
        fi
    done
    echo "${pkgs[*]}"
}

# Installs what missing_packages finds needed for each ITEM (COMMAND:PACKAGE
# or PACKAGE).
need_commands() {
    local pkgs=()
    read -ra pkgs < <(missing_packages "$@") || true
    [ ${#pkgs[@]} -eq 0 ] || need_packages "${pkgs[@]}"
}

# (the lists are for the scripts that source this file)
# shellcheck disable=SC2034
BUILD_PACKAGES=(cmake make g++ lld pkg-config libsodium-dev libcrypt-dev nlohmann-json3-dev libfcgi-dev libgumbo-dev libexpat1-dev libsqlite3-dev libicu-dev gettext)

# bench/run-bench.sh: the server and the load generator it measures through.
# shellcheck disable=SC2034
BENCH_PACKAGES=(lighttpd wrk)
