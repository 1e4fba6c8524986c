#!/usr/bin/env bash
# The benchmarks are not run in CI (their figures need a quiet machine), but they are built, so a
# change to the core cannot leave them broken unnoticed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTAMREL_BENCH=ON -DTAMREL_SHELL=OFF -DTAMREL_TESTS=OFF >/dev/null
cmake --build build-bench -j"${TAMREL_JOBS:-$(nproc)}"
