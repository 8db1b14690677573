#!/usr/bin/env bash
# The main job: installs what the programs need (as root, or through sudo),
# builds the programs and libraries alone (no tests, no benchmarks), and prints
# the sample label through the whole driver to the built-in virtual printer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -G Ninja -S . -B build -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build build
build/tools/kestprint tools/samples/label.png --capture label.prn --preview label-preview.png
echo "printed tools/samples/label.png: label.prn (the bytes the printer received), label-preview.png (what it printed)"
