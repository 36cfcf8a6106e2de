#!/usr/bin/env bash
# The installer's figures: .exe size and the time of a full fallback install under Wine.
#   bench/installer-size-and-time.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-installer.sh production >/dev/null
# The Wine suite builds the fixture programs; build just them here.
bash tests/wine/build-fixtures.sh build/wine-fixtures
exec timeout --kill-after=20 600 python3 bench/installer_bench.py build/OrvellaSetup.exe build/wine-fixtures "${1:-5}"
