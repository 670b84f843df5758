#!/usr/bin/env bash
# Builds the release configuration, makes the sample burst on the first run, and runs the main
# job (orvane-hdr) on it. Exits 0 when the request ran, also when it ends with the documented -988
# (the E-short fusion skipped: no result image); non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
orvane_install_deps

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF
cmake --build "$build" -j"$(nproc)"

sample="$build/sample"
result="$sample/result"
if [ ! -f "$sample/burst.txt" ] || ! cmp -s data/sample/burst.options "$sample/burst.options"; then
    echo "making the sample burst in $sample (options: data/sample/burst.options)"
    mapfile -t options < <(grep -v '^[[:space:]]*#' data/sample/burst.options | xargs -n1)
    rm -rf "$sample.part"
    "$build/tools/orvane-burst" --quiet "${options[@]}" "$sample.part"
    cp data/sample/burst.options "$sample.part/burst.options"
    rm -rf "$sample"
    mv "$sample.part" "$sample"
fi

echo
echo "running: $build/tools/orvane-hdr --out $result --log-level 7 --timing $sample"
status=0
"$build/tools/orvane-hdr" --out "$result" --log-level 7 --timing "$sample" || status=$?
echo
if [ "$status" -ne 0 ]; then
    echo "orvane-hdr failed (exit status $status); see the lines above and '$build/tools/orvane-hdr --help'."
    exit "$status"
fi
if [ -f "$result/result.png" ]; then
    echo "done: the result is $result/result.png (8-bit NV12: $result/result.nv12),"
    echo "      the statistics are $result/statistics.json"
else
    echo "done, without a result image: the library skipped the E-short fusion (-988): its E-short"
    echo "frames could not be used (see the registration above). The registration results are real;"
    echo "the statistics are $result/statistics.json, the input frames' previews $sample/frame_NN.png."
fi
