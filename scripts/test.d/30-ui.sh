#!/usr/bin/env bash
# The interface's unit tests (Vitest).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../ui"
npx vitest run
