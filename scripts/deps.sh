# The Debian 12 packages that building, testing and the demo need. Source this file and call
# hcs_ensure_packages: installs what is missing when run as root, otherwise prints the one
# apt-get line to run and fails.

HCS_PACKAGES=(
    cmake ninja-build g++ pkg-config python3 clang-format
    qt6-base-dev libgl-dev
    libmariadb-dev mariadb-server mariadb-client
    unixodbc unixodbc-dev tdsodbc freetds-bin
    libgtest-dev
    libx11-dev libxcb1-dev xvfb x11-utils x11-apps xdotool imagemagick fonts-dejavu-core
    openssl lintian systemd
)

hcs_missing_packages() {
    local p missing=()
    for p in "${HCS_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    echo "${missing[@]}"
}

hcs_ensure_packages() {
    local missing
    missing=$(hcs_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get install -y $missing" >&2
        return 1
    fi
    echo "Installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    # shellcheck disable=SC2086
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing >/dev/null
    # The FreeTDS driver must be registered under the name the program asks for.
    if ! odbcinst -q -d -n FreeTDS >/dev/null 2>&1; then
        # A private file of our own (mktemp), never a fixed name in /tmp that another user
        # could have planted or linked elsewhere.
        local template
        template=$(mktemp "${TMPDIR:-/tmp}/hcs-freetds.XXXXXX") || return 1
        printf '[FreeTDS]\nDescription=FreeTDS ODBC driver\nDriver=libtdsodbc.so\n' >"$template"
        odbcinst -i -d -f "$template" >/dev/null
        local status=$?
        rm -f "$template"
        return "$status"
    fi
}
