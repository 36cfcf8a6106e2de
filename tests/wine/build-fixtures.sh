#!/usr/bin/env bash
# Builds the fixture programs of the Wine tests with mingw-w64 into OUT_DIR (when changed).
set -euo pipefail
out=$1
src=$(cd "$(dirname "$0")/fixtures" && pwd)
mkdir -p "$out"
build() {  # name, source, extra flags...
  local name=$1 source=$2; shift 2
  if [ ! -f "$out/$name" ] || [ "$src/$source" -nt "$out/$name" ] || [ "$src/fixture_io.h" -nt "$out/$name" ]; then
    x86_64-w64-mingw32-gcc-win32 -municode -O2 -s -o "$out/$name" "$src/$source" "$@" -lshell32
  fi
}
build tasklist.exe tasklist.c
build decoy-tasklist.exe tasklist.c -DDECOY
build agent.exe agent.c
build decoy-agent.exe agent.c -DDECOY
build launch.exe launch.c
