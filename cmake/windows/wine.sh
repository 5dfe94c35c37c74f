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
}

# Every test class of the Windows build under Wine, JOBS at a time, each bounded and with
# its log in a file of its own: Qt Test writes to the debugger's output, not to a redirected
# stdout, in a process without a console (as under Wine), so each run passes -o FILE,txt
# and the files are printed. Returns non-zero when any class failed or did not end.
wine_tests() { # build-dir bound-seconds
  local build=$1 bound=$2 out=$1/wine-tests
  rm -rf "$out"
  mkdir -p "$out"
  local exe class list=()
  for exe in "$build"/tests/tests_*.exe; do
    while read -r class; do
      class=${class%$'\r'}
      [ -n "$class" ] && list+=("$exe $class")
    done < <(QT_QPA_PLATFORM=offscreen "$WINE" "$exe" --list-classes 2>/dev/null)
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
      QT_QPA_PLATFORM=offscreen timeout -k 10 "$bound" "$WINE" "$exe" "$class" \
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
