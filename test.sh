#!/usr/bin/env bash
# Builds the test configuration (Debug, address and undefined sanitizers) and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
orvane_install_deps

jobs=$(nproc)
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON
cmake --build build/test -j"$jobs"
cd build/test
ctest --output-on-failure -j"$jobs"
