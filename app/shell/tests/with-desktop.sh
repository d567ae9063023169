#!/usr/bin/env bash
# with-desktop.sh COMMAND...: runs COMMAND with an X server and a session bus of its own.
# Xvfb picks a free display itself (-displayfd), so tests may run side by side.
set -euo pipefail
fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r display <"$fifo"
DISPLAY=":$display" dbus-run-session -- "$@"
