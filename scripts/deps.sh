# The Debian 12 packages that building, testing and the demo need. Source this file and call
# hcs_ensure_packages: installs what is missing when run as root, otherwise prints the one
# apt-get line to run and fails.

# What building the Debian package needs (the README's install section gives them as one
# apt-get line; the package test checks that the two lists agree). dpkg-dev gives the
# hardening flags (dpkg-buildflags) and cpack's dependency list (dpkg-shlibdeps); file is what
# cpack looks at the program with.
HCS_BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev libxcb1-dev
    libmariadb-dev unixodbc-dev tdsodbc dpkg-dev file
)

# What the tests and the demo need besides: the servers, the test framework, the tools that
# drive and watch the window, the package checks.
HCS_TEST_PACKAGES=(
    python3 clang-format
    mariadb-server mariadb-client unixodbc freetds-bin
    libgtest-dev
    libx11-dev xvfb x11-utils x11-apps xdotool imagemagick fonts-dejavu-core
    openssl lintian systemd nodejs logrotate
)

HCS_PACKAGES=("${HCS_BUILD_PACKAGES[@]}" "${HCS_TEST_PACKAGES[@]}")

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
