#!/usr/bin/env bash
# Builds the core and tests with ThreadSanitizer into build-tsan/ and runs the concurrency tests
# (every test whose name contains "Concurrent", the scan's channel, workers and job thread, the
# decoders' memory budget, and the records of writes in flight with their watcher thread).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

cmake -S . -B build-tsan -DTAMREL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTAMREL_SHELL=OFF >/dev/null
cmake --build build-tsan -j"${TAMREL_JOBS:-$(nproc)}" --target tamrel_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  build-tsan/bin/tamrel_tests \
  --gtest_filter='*Concurrent*:Channel.*:ThumbnailStage.*:StartScan.*:RunScan.*:MemoryBudget.*:InFlight.*:LiveProcesses.*'
