# Sourced by the scripts: makes sure the build tools are present. As root,
# missing Debian packages are installed; otherwise the missing ones are named.
need_packages() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
    command -v gzip >/dev/null || missing+=(gzip)
    command -v pkg-config >/dev/null || missing+=(pkg-config)
    [ -f /usr/include/fuse3/fuse.h ] || missing+=(libfuse3-dev)
    command -v fusermount3 >/dev/null || missing+=(fuse3)
    command -v setfattr >/dev/null || missing+=(attr)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    else
        echo "missing packages: ${missing[*]} (install them with apt-get as root)" >&2
        exit 1
    fi
}
