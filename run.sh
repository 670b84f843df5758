#!/usr/bin/env bash
# Builds the release configuration and runs the main job on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
orvane_install_deps

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF
cmake --build build/release -j"$(nproc)"

if [ ! -x build/release/tools/orvane-hdr ]; then
    cat <<'MSG'
Built the release configuration (build/release).
The main job is not built yet: orvane-hdr will load libswOrvane.so, run one request over the
bundled burst in data/sample/ (initAlgo, one processAlgo per frame, destroyAlgo) and write the
8-bit NV12 result, a PNG of it and the request's statistics. See README.md for what exists now.
MSG
    exit 0
fi
