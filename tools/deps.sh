#!/usr/bin/env bash
# Installs the Debian packages the build, the stand-ins, the tests and the tools need, when any
# is missing. Sourced by run.sh and test.sh.
ORVANE_PACKAGES=(cmake g++ make pkg-config libtinyxml2-dev ocl-icd-opencl-dev opencl-headers pocl-opencl-icd
                 libsimde-dev libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev libpng-dev libopenexr-dev)

orvane_install_deps() {
    local missing=()
    local p
    for p in "${ORVANE_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}
