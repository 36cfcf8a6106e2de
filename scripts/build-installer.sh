#!/usr/bin/env bash
# Builds build/OrvellaSetup.exe and build/orvella-photoshop.ccx for one server:
#   build-installer.sh [production|test]
# The package embedded is plugin/ as it is now, with config.js pointing at that server;
# plugin/ itself is left as it is. Incremental: an unchanged package rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

server=${1:-production}
case "$server" in
  production) url=https://orvella.qzvt.site ;;
  test) url=https://test.orvella.qzvt.site ;;
  *) echo "build-installer: SERVER must be production or test, not '$server'" >&2; exit 2 ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
stage=$root/build/package/plugin
bash installer/stage-package.sh "$url" "$stage"

# Native half: the tool that writes the .ccx and the Windows resources from the same code.
cmake -S installer -B build/native -DORVELLA_PACKAGE_DIR="$stage" >/dev/null
cmake --build build/native --target orvella-pack -j "$jobs" >/dev/null
build/native/orvella-pack ccx build/orvella-photoshop.ccx.part
mv -f build/orvella-photoshop.ccx.part build/orvella-photoshop.ccx
build/native/orvella-pack resources "$root/build/win/resources" "$root/installer/res/OrvellaSetup.exe.manifest"

# Windows half.
cmake -S installer -B build/win -DCMAKE_TOOLCHAIN_FILE="$root/installer/cmake/mingw-w64.cmake" \
  -DORVELLA_PACKAGE_DIR="$stage" -DORVELLA_RESOURCES="$root/build/win/resources/resources.rc" >/dev/null
cmake --build build/win -j "$jobs" >/dev/null
cp -f build/win/OrvellaSetup.exe build/OrvellaSetup.exe.part
mv -f build/OrvellaSetup.exe.part build/OrvellaSetup.exe
echo "$url" > build/server.txt
echo "build-installer: build/OrvellaSetup.exe and build/orvella-photoshop.ccx for $url ($(stat -c %s build/OrvellaSetup.exe) bytes)"
