#!/usr/bin/env bash
# Runs every test of the project: installer unit tests, the real installer under Wine,
# the panel in jsdom, the panel in Chromium, and the short fault run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh all || { echo "setup failed"; exit 1; }

passed=0; failed=0; failures=""
suite() {
  local name=$1; shift
  echo
  echo "==== $name ===="
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); failures="$failures $name"; fi
}

suite installer-unit   bash scripts/test-installer.sh
suite installer-wine   bash tests/wine/run.sh
suite panel            node --test --test-concurrency=1 tests/panel/
suite browser          node --test --test-concurrency=1 tests/browser/
suite fault-run        node bench/fault-run.js --short

echo
echo "suites: $passed passed, $failed failed${failures:+ (failed:$failures)}"
[ "$failed" -eq 0 ]
