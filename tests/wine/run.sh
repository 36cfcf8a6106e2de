#!/usr/bin/env bash
# The real OrvellaSetup.exe under Wine, with fixture tasklist and installer agent.
# Builds the installer (incrementally) and the fixtures, then runs tests/wine/suite.py.
#   run.sh [CASE...]      (case names without the "case_" prefix)
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build-installer.sh production >/dev/null
bash tests/wine/build-fixtures.sh build/wine-fixtures
exec timeout --kill-after=20 540 python3 tests/wine/suite.py build/OrvellaSetup.exe build/orvella-photoshop.ccx \
  build/package/plugin build/wine-fixtures "$@"
