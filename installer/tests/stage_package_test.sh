#!/usr/bin/env bash
# The build's package staging: the server is set in the staged config.js only, every other
# file is plugin/'s own bytes, plugin/ is left alone, and bad server URLs stop the build.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
stage_script=$here/../stage-package.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

before=$(sha256sum "$root/plugin/config.js")

same_as_plugin() {  # stage dir: every staged file but config.js equals plugin/'s
  local f
  while IFS= read -r f; do
    [ "$f" = config.js ] && continue
    cmp -s "$1/$f" "$root/plugin/$f" || return 1
  done < <(cd "$1" && find . -type f | sed 's|^\./||')
}

for url in https://test.orvella.qzvt.site https://orvella.qzvt.site https://127.0.0.1:8443; do
  stage=$tmp/$RANDOM/plugin
  check "staging for $url" "bash '$stage_script' '$url' '$stage'"
  check "config.js names $url" "grep -q \"defaultServer: *'$url'\" '$stage/config.js'"
  check "config.js otherwise unchanged" \
    "diff <(sed -E \"s#'https://[^']*'#URL#\" '$stage/config.js') <(sed -E \"s#'https://[^']*'#URL#\" '$root/plugin/config.js') >/dev/null"
  # Other helpers may be saving plugin/ files right now: stage again once before calling it a fault.
  same_as_plugin "$stage" || { bash "$stage_script" "$url" "$stage"; }
  check "other files are plugin/'s bytes" "same_as_plugin '$stage'"
  check "manifest and icons staged" "[ -f '$stage/manifest.json' ] && [ -f '$stage/icons/plugin@2x.png' ]"
done
check "plugin/config.js untouched" "[ \"\$(sha256sum '$root/plugin/config.js')\" = \"$before\" ]"

for bad in http://orvella.qzvt.site https://orvella.qzvt.site/ https://orvella.qzvt.site/api "https://x'; evil"; do
  check "refuses $bad" "! bash '$stage_script' \"$bad\" '$tmp/bad/plugin' 2>/dev/null"
done

# A file that left plugin/ leaves the stage too.
stage=$tmp/leftover/plugin
bash "$stage_script" https://orvella.qzvt.site "$stage"
echo stale > "$stage/stale.js"
mkdir -p "$stage/old" && echo x > "$stage/old/x.png"
bash "$stage_script" https://orvella.qzvt.site "$stage"
check "stale files removed" "[ ! -e '$stage/stale.js' ] && [ ! -e '$stage/old' ]"

[ $fail = 0 ] && echo "stage-package: all checks passed"
exit $fail
