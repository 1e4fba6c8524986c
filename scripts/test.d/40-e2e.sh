#!/usr/bin/env bash
# End-to-end tests: WebKitWebDriver drives the built program (with --automation) in a virtual X
# display of its own, so they run the same on a desktop and on a machine without one. The display
# never resets: by default an X server resets whenever its last client leaves, and a program
# started right after another one quit could then find no display.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e"
exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" node --test --test-concurrency=1 --test-timeout=120000 ./*.test.js
