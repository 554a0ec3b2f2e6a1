#!/usr/bin/env bash
# Runs Windows programs under Wine, headless.
#
#   wine-run.sh --session COMMAND [ARG...]
#       Makes a fresh Wine prefix, starts a persistent wineserver for it and
#       runs COMMAND (typically ctest) inside that session; always stops the
#       server and removes the prefix afterwards. Exit status: COMMAND's.
#   wine-run.sh PROGRAM.exe [ARG...]
#       Runs one program (the emulator that ctest calls for each .exe).
#       Inside a session that takes about 0.1 s; outside one it makes a
#       session of its own first (about 15 s).
#
# VELMOR_WINE and VELMOR_WINESERVER name other Wine binaries than Debian's
# (/usr/lib/wine/wine64 and wineserver64, which are not on PATH).
#
# Why the care: a fresh prefix keeps runs independent of whatever the machine
# has in ~/.wine; with the crash debugger on, an access violation would exit
# 0 and pass; Wine's helper processes inherit stdout and stderr, so a server
# started from a pipe keeps that pipe open (ctest would wait for it), and a
# server started per program costs seconds each time.
set -euo pipefail

wine=${VELMOR_WINE:-/usr/lib/wine/wine64}
wineserver=${VELMOR_WINESERVER:-/usr/lib/wine/wineserver64}

export WINEARCH=win64
# Keep "library not found" messages: a missing DLL otherwise exits 53 silently.
export WINEDEBUG=${WINEDEBUG:--all,err+module}
# No crash debugger (a crash exits non-zero), no .NET or HTML engine prompts.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

run_session() {
  local prefix status=0
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/velmor-wine.XXXXXX")
  export WINEPREFIX=$prefix VELMOR_WINE_SESSION=$prefix
  # shellcheck disable=SC2064
  trap "stop_session '$prefix'" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # Detached from our pipes: the server and wineboot's helpers outlive
  # every program and must not hold anybody's stdout open.
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$@" || status=$?
  return "$status"
}

stop_session() {
  WINEPREFIX=$1 "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX=$1 "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf -- "$1"
}

if [ $# -eq 0 ]; then
  sed -n '2,15s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi

if [ "$1" = "--session" ]; then
  shift
  run_session "$@"
  exit $?
fi

if [ -z "${VELMOR_WINE_SESSION:-}" ]; then
  run_session "$0" "$@"
  exit $?
fi

# Windows programs end their lines with CR LF; ctest and GoogleTest's test
# discovery read lines that end with LF. Returns the program's status; what
# it printed is also kept in $1, so that a silent failure can be told apart.
run_program() {
  local printed=$1
  shift
  "$wine" "$@" | tr -d '\r' | tee "$printed"
  local statuses=("${PIPESTATUS[@]}")
  return "${statuses[0]}"
}

# Rarely (seen once in some thousands of starts on a loaded machine) Wine
# fails to start a program: it exits non-zero at once, before the program
# has printed a line. Only that case is run once more (a program that fails
# for a reason of its own fails again), and the retry is logged to
# VELMOR_WINE_RETRY_LOG (scripts/windows.sh prints it after the suite).
printed=$(mktemp "$VELMOR_WINE_SESSION/printed.XXXXXX")
set +e
run_program "$printed" "$@"
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$printed" ]; then
  printf '%s: %s exited with status %d without printing; ran it again\n' \
    "$(date +%T)" "$*" "$status" >>"${VELMOR_WINE_RETRY_LOG:-/dev/stderr}"
  run_program "$printed" "$@"
  status=$?
fi
rm -f -- "$printed"
exit "$status"
