#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root), builds Tamrel and starts it. Without a desktop session
# it runs inside a virtual X display.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  # A virtual display has no GPU: WebKit's DMA-BUF renderer only costs memory there (measured:
  # about 100 MB less and a start about 140 ms quicker without it). A desktop keeps the default.
  export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER:-1}"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" build/bin/tamrel "$@"
fi
exec build/bin/tamrel "$@"
