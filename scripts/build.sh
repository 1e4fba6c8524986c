#!/usr/bin/env bash
# Configures and builds Tamrel into build/ (the build folder mirrors the install tree).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -f ui/package.json ]]; then
  (cd ui && npm run build --silent)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build -j"$(nproc)"
