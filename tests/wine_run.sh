#!/usr/bin/env bash
# Runs one Windows test program under Wine for CTest (its cross-compiling emulator):
#   wine_run.sh PREFIX PROGRAM.exe [ARGS...]
# PREFIX is the build's own Wine prefix, made on first use. One wine server is kept running for
# it (a fresh server per program costs seconds each; it ends by itself a while after the last
# program). Wine's output goes to files, never straight into a pipe (a pipe can hang it), and is
# passed on when the program has ended; the program's exit status is this script's.
set -u
prefix="$1"
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer in a headless prefix
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$prefix"
# One program makes the prefix while any others started meanwhile wait for it.
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/system.reg" ]; then
  wineboot --init >"$prefix.boot.log" 2>&1 </dev/null 9>&-
  wineserver --wait
fi
# A server that stays while programs follow each other; a second start finds it and exits.
wineserver -p60 >/dev/null 2>&1 </dev/null 9>&- || true
flock -u 9
exec 9>&-

out="$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")"
err="$out.err"
wine "$@" >"$out" 2>"$err" </dev/null
status=$?
cat "$out"
# Wine's own start-up notes are noise; the program's errors are kept.
grep -v -e '^wine: ' -e '^[0-9a-f]*:fixme:' -e '^[0-9a-f]*:err:' "$err" >&2 || true
rm -f "$out" "$err"
exit "$status"
