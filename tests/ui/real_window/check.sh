#!/usr/bin/env bash
# The demo in a real window, under Xvfb with a window manager, driven only from the keyboard:
# sign in, Tab to "Tally to Pellora", Enter, Enter; the run must start (Pellora's simulator
# then holds a run). Needs xvfb, openbox and xdotool. Not part of ./run test.
#   tests/ui/real_window/check.sh [tabs]    (tabs: presses of Tab to reach the button)
set -euo pipefail
cd "$(dirname "$0")/../../.."
tabs=${1:-5}
out=build/real-window
mkdir -p "$out"
export DISPLAY=:${FENBRIDGE_DISPLAY:-77}
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap stop EXIT

Xvfb "$DISPLAY" -screen 0 1366x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.2; done
openbox >"$out/openbox.log" 2>&1 &
pids+=($!)
./run demo >"$out/demo.log" 2>&1 &
pids+=($!)

window=$(xdotool search --sync --onlyvisible --name "The Pellora - Fenbridge" | head -n 1)
password=$(sed -n 's/.*password \(.*\)$/\1/p' "$out/demo.log" | head -n 1)
pellora=$(sed -n 's/.*Pellora (simulated): \([^ ]*\).*/\1/p' "$out/demo.log" | head -n 1)
sleep 2
xdotool windowactivate --sync "$window" 2>/dev/null || true
# A click on an empty spot of the page gives the window the input focus under any manager.
xdotool mousemove --window "$window" 20 120 click 1
sleep 0.5
# The user name is filled in: the password field has the focus.
xdotool type --delay 30 "$password"
xdotool key Return
sleep 5 # the status screen, with the company loaded
import -window root "$out/1-signed-in.png"
for _ in $(seq "$tabs"); do xdotool key Tab; sleep 0.2; done
import -window root "$out/2-focus-on-sync.png"
xdotool key Return
sleep 2
import -window root "$out/3-confirmation.png"
xdotool key Return
sleep 3
import -window root "$out/4-syncing.png"
runs=$(curl -s "$pellora/_sim/state" | grep -o '"runs":\[[^]]' | head -n 1 || true)
if [ -n "$runs" ]; then
  echo "real-window check: the run started (screens in $out)"
else
  echo "real-window check: no run started (screens in $out)" >&2
  exit 1
fi
