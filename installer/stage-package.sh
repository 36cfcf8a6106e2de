#!/usr/bin/env bash
# Mirrors plugin/ into a staging folder and fixes the server there:
#   stage-package.sh SERVER_URL STAGE_DIR
# Only files whose bytes changed are rewritten, so an unchanged package builds nothing.
# plugin/ itself is never touched.
set -euo pipefail
url=$1 stage=$2
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/plugin

case "$url" in
  https://*) ;;
  *) echo "stage-package: server URL must be https: $url" >&2; exit 1 ;;
esac
if [[ ! "$url" =~ ^https://[A-Za-z0-9.-]+(:[0-9]+)?$ ]]; then
  echo "stage-package: server URL must have no path and no trailing slash: $url" >&2
  exit 1
fi

# The package is what plugin/ holds, minus what git ignores (editor and lock files).
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(cd "$root" && git ls-files --cached --others --exclude-standard -- plugin \
    | sed 's|^plugin/||' | sort -u | while read -r f; do [ -f "plugin/$f" ] && echo "$f"; done)
else
  mapfile -t files < <(cd "$src" && find . -type f | sed 's|^\./||' | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "stage-package: $src holds no files" >&2; exit 1; }

mkdir -p "$stage"
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for f in "${files[@]}"; do
  cp "$src/$f" "$tmp"
  if [ "$f" = config.js ]; then
    sed -E -i "s#(defaultServer[[:space:]]*:[[:space:]]*)(['\"])[^'\"]*(['\"])#\\1\\2${url}\\3#" "$tmp"
    if [ "$(grep -c "defaultServer[[:space:]]*:[[:space:]]*['\"]${url//./\\.}['\"]" "$tmp")" != 1 ]; then
      echo "stage-package: could not set defaultServer in config.js" >&2
      exit 1
    fi
  fi
  mkdir -p "$(dirname "$stage/$f")"
  cmp -s "$tmp" "$stage/$f" || cp "$tmp" "$stage/$f"
done

# Files that left plugin/ leave the stage too.
declare -A keep=()
for f in "${files[@]}"; do keep[$f]=1; done
while IFS= read -r f; do
  [ -n "${keep[$f]:-}" ] || rm -f "$stage/$f"
done < <(cd "$stage" && find . -type f | sed 's|^\./||')
find "$stage" -mindepth 1 -type d -empty -delete
