# Installs the Debian packages named as arguments that are not installed yet.
# apt-get update runs once, and only when something is missing.
need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if [ -z "${_APT_UPDATED:-}" ]; then
        apt-get update -qq
        _APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Installs PACKAGE for each COMMAND:PACKAGE pair whose command is not on PATH
# (a command may come from elsewhere than Debian, as node and npm often do).
need_commands() {
    local pair
    local pkgs=()
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || pkgs+=("${pair#*:}")
    done
    [ ${#pkgs[@]} -eq 0 ] || need_packages "${pkgs[@]}"
}

BUILD_PACKAGES=(cmake make g++ pkg-config libsodium-dev libcrypt-dev)
