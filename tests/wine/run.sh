#!/usr/bin/env bash
# The real OrvellaSetup.exe under Wine, with fixture tasklist and installer agent.
# Builds the installer (incrementally) and the fixtures, then runs tests/wine/suite.py.
#   run.sh [CASE...]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

bash scripts/build-installer.sh production >/dev/null

fixtures=$root/build/wine-fixtures
mkdir -p "$fixtures"
src=tests/wine/fixtures
build_fixture() {  # out, source, extra flags...
  local out=$1 source=$2; shift 2
  if [ ! -f "$fixtures/$out" ] || [ "$src/$source" -nt "$fixtures/$out" ] || [ "$src/fixture_io.h" -nt "$fixtures/$out" ]; then
    x86_64-w64-mingw32-gcc-win32 -municode -O2 -s -o "$fixtures/$out" "$src/$source" "$@" -lshell32
  fi
}
build_fixture tasklist.exe tasklist.c
build_fixture decoy-tasklist.exe tasklist.c -DDECOY
build_fixture agent.exe agent.c
build_fixture decoy-agent.exe agent.c -DDECOY
build_fixture launch.exe launch.c

exec timeout --kill-after=20 540 python3 tests/wine/suite.py build/OrvellaSetup.exe build/orvella-photoshop.ccx \
  build/package/plugin "$fixtures" "$@"
