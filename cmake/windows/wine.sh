# Running the Windows build under Wine; sourced by ./run. A Wine prefix of the build's own
# (never ~/.wine), Qt's and MinGW's DLLs found through WINEPATH, Wine's own chatter off.

# The Windows spelling of a path on this machine (Wine's drive Z: is /).
windows_path() { # path
  printf 'Z:%s\n' "${1//\//\\}"
}

wine_program() {
  local w
  for w in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$w" >/dev/null; then printf '%s\n' "$(command -v "$w")"; return 0; fi
  done
  say "No wine64 found (apt-get install wine64)"
  return 1
}

wine_server() {
  local s
  for s in wineserver64 /usr/lib/wine/wineserver64 wineserver /usr/lib/wine/wineserver; do
    if command -v "$s" >/dev/null; then printf '%s\n' "$(command -v "$s")"; return 0; fi
  done
  return 1
}

# Wine's Tahoma (fonts-wine), a face every Windows has, in the prefix's Windows font folder:
# Wine's GDI finds it there (Debian's Wine does not look where fonts-wine puts it), and so
# does the offscreen platform of the tests, which reads fonts from that folder. Without it
# Windows' dialog face ("MS Shell Dlg", Tahoma) falls to whatever face sorts first. Not
# Wine's Courier: its average width is off (80 characters of 13 pixels measure 1,260), which
# word-wrapped labels take for their width.
wine_fonts() {
  local font
  for font in /usr/share/wine/fonts/tahoma*.ttf; do
    [ -e "$font" ] || continue
    [ -e "$WINEPREFIX/drive_c/windows/Fonts/${font##*/}" ] ||
      ln -s "$font" "$WINEPREFIX/drive_c/windows/Fonts/${font##*/}"
  done
}

# Sets WINE and the environment for programs of the Windows build; makes the Wine prefix
# the first time.
wine_setup() { # wine-prefix-dir qt-prefix-dir
  WINE=$(wine_program)
  WINESERVER=$(wine_server)
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all
  # No Mono or Gecko download prompt, no menu entries on the host for what gets installed.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  local gcc_dir
  gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
  export WINEPATH="$(windows_path "$2/bin");$(windows_path "$gcc_dir");$(windows_path /usr/x86_64-w64-mingw32/lib)"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "Making the Wine prefix $WINEPREFIX (once)"
    mkdir -p "$WINEPREFIX"
    "$WINE" wineboot -i >/dev/null 2>&1 || true
    "$WINESERVER" -w
  fi
  wine_fonts
}

# Every test class of the Windows build under Wine, JOBS at a time, each bounded and with
# its log in a file of its own: Qt Test writes to the debugger's output, not to a redirected
# stdout, in a process without a console (as under Wine), so each run passes -o FILE,txt
# and the files are printed. Returns non-zero when any class failed or did not end.
wine_tests() { # build-dir bound-seconds [class...]
  local build=$1 bound=$2 out=$1/wine-tests
  shift 2
  local only=" $* "
  rm -rf "$out"
  mkdir -p "$out"
  local exe class list=()
  for exe in "$build"/tests/tests_*.exe; do
    while read -r class; do
      class=${class%$'\r'}
      [ -n "$class" ] || continue
      [ $# -eq 0 ] || [[ $only == *" $class "* ]] || continue
      list+=("$exe $class")
    done < <("$WINE" "$exe" --list-classes 2>/dev/null)
  done
  say "Windows tests: ${#list[@]} classes under Wine, $JOBS at a time, ${bound} s each at most"
  local started running=0 item
  started=$(date +%s)
  for item in "${list[@]}"; do
    exe=${item% *}
    class=${item##* }
    (
      local log=$out/$class.txt rc=0 from=$(date +%s)
      cd "$build/tests"
      # (Wine passes no QT_* variable on: the shared test main chooses offscreen itself.)
      timeout -k 10 "$bound" "$WINE" "$exe" "$class" \
        -o "$(windows_path "$log"),txt" >"$out/$class.out" 2>&1 || rc=$?
      printf '%s %s %s\n' "$rc" "$(($(date +%s) - from))" "$class" >"$out/$class.rc"
    ) &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
  "$WINESERVER" -k 2>/dev/null || true
  local passed=0 failed=0 skipped=0 bad=() rc secs totals p f s
  : >"$out/summary.txt"
  for item in "${list[@]}"; do
    class=${item##* }
    rc=1 secs=?
    [ -f "$out/$class.rc" ] && read -r rc secs _ <"$out/$class.rc"
    totals=$(tr -d '\r' <"$out/$class.txt" 2>/dev/null | sed -n 's/^Totals: //p' | tail -n 1)
    p=$(sed -n 's/^\([0-9]*\) passed.*/\1/p' <<<"$totals")
    f=$(sed -n 's/.* \([0-9]*\) failed.*/\1/p' <<<"$totals")
    s=$(sed -n 's/.* \([0-9]*\) skipped.*/\1/p' <<<"$totals")
    passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0})) skipped=$((skipped + ${s:-0}))
    if [ "$rc" -ne 0 ] || [ -z "$totals" ]; then
      bad+=("$class")
      [ "$rc" -eq 124 ] && totals="did not end within $bound s"
    fi
    printf '%-36s %4s s  %s\n' "$class" "$secs" "${totals:-no result (exit $rc)}" >>"$out/summary.txt"
  done
  for class in "${bad[@]}"; do
    say "---- $class"
    if [ -s "$out/$class.txt" ]; then tr -d '\r' <"$out/$class.txt" >&2; fi
    if [ -s "$out/$class.out" ]; then tail -n 40 "$out/$class.out" >&2; fi
  done
  cat "$out/summary.txt" >&2
  say "Windows tests under Wine: ${#list[@]} classes; $passed passed, $failed failed, $skipped skipped; ${#bad[@]} classes not green; $(($(date +%s) - started)) s"
  [ "${#bad[@]}" -eq 0 ]
}

# The window titled like Fenbridge's main window on $DISPLAY, once there is one.
wait_window() { # title seconds
  local id
  for _ in $(seq 1 $(($2 * 2))); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then printf '%s\n' "$id"; return 0; fi
    sleep 0.5
  done
  return 1
}

CHECK_PIDS=()
stop_check() {
  for pid in "${CHECK_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${CHECK_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  CHECK_PIDS=()
}

# The installer as a user would meet it, in a Wine prefix of its own on a virtual screen:
# installed silently, the installed program started from Program Files with nothing but
# what the installer put there, its sign-in screen and, after signing in and a sync against
# the simulators (Linux builds; the program reaches them on 127.0.0.1), its status screen
# captured; then uninstalled, which must leave the user's settings.
check_installer() { # installer out-dir tally-sim pellora-sim
  local installer=$1 out=$2 tally_sim=$3 pellora_sim=$4
  rm -rf "$out"
  mkdir -p "$out"
  trap stop_check EXIT
  local display_file=$out/display
  Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  CHECK_PIDS+=($!)
  for _ in $(seq 1 50); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$display_file")
  local saved_path=${WINEPATH:-}
  unset WINEPATH # only what the installer installed
  WINEPREFIX=$out/wine
  export WINEPREFIX
  "$WINE" wineboot -i >/dev/null 2>&1 || true
  "$WINESERVER" -w
  wine_fonts

  say "Installing $installer silently"
  "$WINE" "$installer" /S >"$out/install.log" 2>&1
  "$WINESERVER" -w
  local dir="$WINEPREFIX/drive_c/Program Files/Fenbridge"
  [ -f "$dir/fenbridge.exe" ] || { say "not installed: no $dir/fenbridge.exe"; return 1; }
  local link
  link=$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name 'Fenbridge.lnk' | head -n 1)
  [ -n "$link" ] || { say "no Start-menu entry"; return 1; }
  say "Installed: $(cd "$dir" && find . -type f | sort | tr '\n' ' ')"
  say "Start-menu entry: ${link#"$WINEPREFIX"/}"

  # The simulators and the settings a user would have typed before (no password).
  local firm="Sharma & Rao Associates" pellora tally login
  "$tally_sim" --generate --company "$firm" --vouchers 300 --write-book "$out/book.json"
  "$pellora_sim" --port 0 --demo --firm "$firm" --book "$out/book.json" >"$out/pellora.log" 2>&1 &
  CHECK_PIDS+=($!)
  "$tally_sim" --book "$out/book.json" --port 0 >"$out/tally.log" 2>&1 &
  CHECK_PIDS+=($!)
  pellora=$(wait_listening "$out/pellora.log" "${CHECK_PIDS[1]}")
  tally=$(wait_listening "$out/tally.log" "${CHECK_PIDS[2]}")
  login=$(sed -n 's/^demo sign-in: //p' "$out/pellora.log" | head -n 1)
  local user
  user=$(basename "$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)")
  local settings="$WINEPREFIX/drive_c/users/$user/AppData/Local/Pellora/Fenbridge"
  mkdir -p "$settings"
  printf '{"apiUrl": "%s", "tallyUrl": "%s", "username": "%s"}\n' "$pellora" "$tally" \
    "${login%% / *}" >"$settings/settings.json"

  say "Starting the installed program"
  (cd "$dir" && exec "$WINE" "C:\\Program Files\\Fenbridge\\fenbridge.exe") >"$out/program.log" 2>&1 &
  CHECK_PIDS+=($!)
  local window
  window=$(wait_window "The Pellora - Fenbridge" 90) || { say "no window"; cat "$out/program.log" >&2; return 1; }
  sleep 3
  import -window root "$out/sign-in.png"
  say "Screenshot: $out/sign-in.png"

  # The password goes into the first empty field, where the focus is; Enter signs in.
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window" || true
  sleep 1
  xdotool type --delay 30 "${login#* / }"
  xdotool key Return
  wait_for "$settings/settings.json" '"company"' 60 || { say "not signed in"; return 1; }
  sleep 3
  # "Tally to Pellora" is the sync card's first button (where it is on this screen size, from
  # the window's corner); the confirmation's primary button has the focus.
  xdotool getwindowgeometry "$window" >&2 || true
  xdotool mousemove --window "$window" 100 317 click 1
  sleep 2
  import -window root "$out/confirm.png"
  xdotool key Return
  wait_for "$settings/settings.json" '"history"' 120 || { say "no sync ended"; return 1; }
  sleep 3
  import -window root "$out/status-after-sync.png"
  say "Screenshot: $out/status-after-sync.png"
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w
  wait "${CHECK_PIDS[3]}" 2>/dev/null || true

  # A start-up entry as the program's switch makes it: the uninstaller takes it away.
  local run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  "$WINE" reg add "$run_key" /v Fenbridge /d '"C:\Program Files\Fenbridge\fenbridge.exe"' /f \
    >/dev/null 2>&1
  say "Uninstalling"
  "$WINE" "C:\\Program Files\\Fenbridge\\Uninstall.exe" /S >"$out/uninstall.log" 2>&1
  "$WINESERVER" -w
  local left
  left=$( (find "$dir" -type f 2>/dev/null || true) | wc -l)
  [ "$left" -eq 0 ] || { say "the uninstaller left $left files in $dir"; return 1; }
  [ -z "$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name 'Fenbridge.lnk')" ] ||
    { say "the uninstaller left the Start-menu entry"; return 1; }
  [ -f "$settings/settings.json" ] || { say "the uninstaller removed the user's settings"; return 1; }
  if "$WINE" reg query "$run_key" /v Fenbridge >/dev/null 2>&1; then
    say "the uninstaller left the start-up entry"
    return 1
  fi
  say "Uninstalled; the user's settings stay ($settings/settings.json)"
  WINEPATH=$saved_path
}

# Until file $1 holds text $2, at most $3 seconds.
wait_for() { # file text seconds
  for _ in $(seq 1 $(($3 * 2))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  return 1
}
