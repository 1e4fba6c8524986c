#!/usr/bin/env bash
# End-to-end tests: WebKitWebDriver drives the built program (with --automation) in a virtual X
# display of its own, so they run the same on a desktop and on a machine without one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e"
exec xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-concurrency=1 --test-timeout=120000 ./*.test.js
