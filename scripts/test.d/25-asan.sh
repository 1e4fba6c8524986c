#!/usr/bin/env bash
# Builds the core and the native tests with AddressSanitizer (LeakSanitizer included) and
# UndefinedBehaviorSanitizer into build-asan/ and runs every native test there, the stress of the
# scan's thumbnail stage among them. The first report of a bad read or write, a leak or undefined
# behaviour fails its test and so the step. Leaks of other projects' libraries are suppressed in
# tests/sanitizers/lsan.supp, each with its reason.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root="$PWD"
jobs="${TAMREL_JOBS:-$(nproc)}"

cmake -S . -B build-asan -DTAMREL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DTAMREL_SHELL=OFF \
  -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" >/dev/null
cmake --build build-asan -j"$jobs" --target tamrel_tests

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Two tests measure glibc's allocator itself (its own mappings for large blocks, memory handed back
# to the system), which AddressSanitizer replaces with its own; the plain build's tests run them.
ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 600 \
  -E '^(DecodeMemory\.LargeBlocksAreOwnMappingsAfterALargerOneWasFreed|ThumbnailStage\.TheDecodeBudgetIsSizedFromWhatTheProcessHoldsWhenTheStageBegins)$'

