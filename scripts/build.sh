#!/usr/bin/env bash
# Configures and builds Tamrel into build/ (the build folder mirrors the install tree).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# The interface is built by CMake (into build/ui-dist) whenever its sources change, then embedded.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build -j"$(nproc)"
