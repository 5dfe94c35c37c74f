#!/usr/bin/env bash
# The demo in a real window, under Xvfb with a window manager (openbox), driven only from the
# keyboard: the password and Enter, Tab to "Tally to Pellora", Enter, Enter; the run must start
# (Pellora's simulator then holds a run). Not part of ./run test.
#   tests/ui/real_window/check.sh [tabs]    (tabs: presses of Tab to reach the button; 5)
# Installs what it needs (apt-get, as root or through sudo) as ./run does. Screens of each step
# go to build/real-window/.
set -euo pipefail
cd "$(dirname "$0")/../../.."
tabs=${1:-5}
out=$PWD/build/real-window
export FENBRIDGE_JOBS=${FENBRIDGE_JOBS:-3}
say() { printf 'real-window check: %s\n' "$*" >&2; }

packages=(xvfb xauth openbox xdotool imagemagick curl python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  command -v apt-get >/dev/null || { say "install by hand: ${missing[*]}"; exit 1; }
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { say "run as root or install by hand: ${missing[*]}"; exit 1; }
    sudo=(sudo)
  fi
  say "installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi

rm -rf "$out"
mkdir -p "$out"
pids=()
stop() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT

# Polls `check` (a command) every 0.2 s for at most `seconds`.
wait_for() { # seconds what command...
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  say "gave up waiting for $what"
  return 1
}
shoot() { import -window root "$out/$1.png"; }

# A free display of its own: Xvfb names it on the descriptor given.
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 "Xvfb" grep -q . "$out/display" || { cat "$out/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$out/display")
unset QT_QPA_PLATFORM
wait_for 10 "the display" xdotool getdisplaygeometry

# openbox runs its start-up command once it manages the screen.
openbox --startup "touch $out/openbox-ready" >"$out/openbox.log" 2>&1 &
pids+=($!)
wait_for 10 "openbox" test -e "$out/openbox-ready"

./run demo >"$out/demo.log" 2>&1 &
pids+=($!)
# The demo builds first; its banner names the addresses and the login.
wait_for 900 "the demo to start" grep -q 'Sign in with:' "$out/demo.log"
password=$(sed -n 's/.*password \(.*\)$/\1/p' "$out/demo.log" | head -n 1)
pellora=$(sed -n 's/.*Pellora (simulated): \([^ ]*\).*/\1/p' "$out/demo.log" | head -n 1)
state() { curl -sf "$pellora/_sim/state"; }
holds() { # python expression over the state `s`
  state | python3 -c "import json,sys; s=json.load(sys.stdin); sys.exit(0 if ($1) else 1)"
}

# The window as the manager shows it: mapped, then raised and given the input focus. Keys
# sent through XTEST (no --window) go to the window that has the focus, as a user's would.
window=$(xdotool search --sync --onlyvisible --name '^The Pellora - Fenbridge$' | head -n 1)
say "window $window: $(xdotool getwindowname "$window")"
xdotool windowactivate --sync "$window"
xdotool windowfocus --sync "$window"
wait_for 10 "the focus on the window" sh -c "[ \"\$(xdotool getwindowfocus)\" = $window ]"
say "focus on window $(xdotool getwindowfocus)"
shoot 0-sign-in

# The user name is filled in: the password field has the focus.
xdotool type --delay 40 "$password"
xdotool key Return
wait_for 30 "the sign-in" holds 'len(s["sessions"]) > 0'
sleep 3 # the status screen builds and reads the companies from Tally
shoot 1-signed-in
for _ in $(seq "$tabs"); do
  xdotool key Tab
  sleep 0.2
done
shoot 2-focus-on-sync
xdotool key Return
sleep 2 # the company is checked in Tally, then the confirmation opens
shoot 3-confirmation
xdotool key Return
if wait_for 60 "a run on Pellora" holds 'len(s.get("runs", [])) > 0'; then
  shoot 4-syncing
  echo "real-window check: the run started (screens in $out)"
else
  shoot 4-no-run
  echo "real-window check: no run started (screens in $out)" >&2
  exit 1
fi
