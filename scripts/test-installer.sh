#!/usr/bin/env bash
# Installer unit tests: the portable code built natively with g++ and GoogleTest, run by CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
stage=$root/build/package/plugin
bash installer/stage-package.sh https://orvella.qzvt.site "$stage"
cmake -S installer -B build/native -DORVELLA_PACKAGE_DIR="$stage" -DORVELLA_TESTS=ON >/dev/null
cmake --build build/native -j "$jobs"
cd build/native
ctest --output-on-failure -j "$jobs" --timeout 120
