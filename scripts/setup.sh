#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine (run as root).
# Safe to run again: packages already present are skipped, npm only runs when the lock changed.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}   # build | preview | all
build_pkgs="make cmake g++ g++-mingw-w64-x86-64 libz-mingw-w64-dev nlohmann-json3-dev zlib1g-dev libgtest-dev python3"
# fonts-symbola draws the header's sign-out glyph (U+23FB) in the browser screenshots.
test_pkgs="$build_pkgs wine64 wine xvfb xdotool chromium fonts-noto-color-emoji fonts-symbola unzip nodejs npm e2fsprogs"
# The preview needs only node: the browser is the person's own.
preview_pkgs="nodejs npm"
case "$what" in
  build) pkgs=$build_pkgs ;;
  preview) pkgs=$preview_pkgs ;;
  *) pkgs=$test_pkgs ;;
esac

missing=""
for p in $pkgs; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
# The machine image may carry its own node and npm outside Debian's packages.
if command -v node >/dev/null 2>&1; then missing=$(echo "$missing" | tr ' ' '\n' | grep -vx -e nodejs -e npm | tr '\n' ' '); fi
if [ -n "${missing// /}" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

if [ "$what" != build ]; then
  stamp=node_modules/.orvella-lock
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    echo "setup: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
