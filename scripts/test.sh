#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root), builds Tamrel and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=$(nproc)

bash scripts/install-deps.sh
bash scripts/build.sh

echo "== native tests"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600

for extra in scripts/test.d/*.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $(basename "$extra" .sh)"
  bash "$extra"
done
