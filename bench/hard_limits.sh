#!/usr/bin/env bash
# Hard limits that users meet: a mailbox of more than 2 GiB, and a message with a single line of
# 10 MB, through each gateway once. Every output is compared byte for byte with what it must be,
# and the wall time and peak memory (resident set) of each run are printed: memory must stay the
# same small figure whatever the size. Not part of the test suite (it writes some 5 GiB).
# Usage: bench/hard_limits.sh [build directory holding pmtoka and katopm; build/default by default]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
if [ ! -x "$build/pmtoka" ] || [ ! -x "$build/katopm" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target pmtoka katopm >/dev/null
fi
pmtoka="$(realpath "$build/pmtoka")"
katopm="$(realpath "$build/katopm")"

work="$(mktemp -d /tmp/hard-limits-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Runs a gateway in the tree $1 with the environment and command line given, with no terminal;
# prints "<seconds> s, peak RSS <n> KiB" and fails unless the status is 0.
measure() {
  local tree="$1"
  shift
  local stats="$work/stats"
  local status=0
  if [ -x /usr/bin/time ]; then
    (cd "$tree" && /usr/bin/time -o "$stats" -f '  %e s, peak RSS %M KiB' setsid -w env -i "$@" </dev/null) ||
      status=$?
  else
    (cd "$tree" && python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
status = subprocess.call(sys.argv[2:])
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
open(sys.argv[1], "w").write("  %.2f s, peak RSS %d KiB\n" % (time.monotonic() - start, peak))
sys.exit(status)' "$stats" setsid -w env -i "$@" </dev/null) || status=$?
  fi
  cat "$stats"
  if [ "$status" -ne 0 ]; then
    echo "hard_limits: the run ended with status $status" >&2
    exit 1
  fi
}

# A line of `bytes` characters with a pattern that makes any reordering or loss show in a compare.
# (`yes` ends on a broken pipe once `head` has enough: that is no failure here.)
long_line() { (set +o pipefail; yes 'The quick brown fox jumps over the lazy dog 0123456789' | tr -d '\n' | head -c "$1"); }

same() {
  if ! cmp -s "$1" "$2"; then
    echo "hard_limits: $3 differs from what it must be" >&2
    exit 1
  fi
  echo "  $3: byte for byte as expected"
}

echo "== katopm: a mailbox of more than 2 GiB (2049 messages of 1 MB, CR LF line ends)"
tree="$work/in"
mkdir -p "$tree/C/SPOOL/MAIL" "$tree/PM/john"
message="$work/message"
{
  printf 'From sender@far.example Mon Jan  1 10:00:00 2024\r\nSubject: bulk\r\n\r\n'
  line="$(long_line 98)"
  for _ in $(seq 10500); do printf '%s\r\n' "$line"; done
} >"$message"
for _ in $(seq 2049); do cat "$message"; done >"$tree/C/SPOOL/MAIL/john.TXT"
cp "$tree/C/SPOOL/MAIL/john.TXT" "$work/mailbox"
echo "  mailbox: $(stat -c %s "$work/mailbox") bytes"
measure "$tree" KA9Q=C/SPOOL/MQUEUE PMAIL=PM "$katopm" john
files=$(find "$tree/PM/john" -name '*.cnm' | wc -l)
[ "$files" -eq 2049 ] || { echo "hard_limits: $files new-mail files, not 2049" >&2; exit 1; }
for n in $(seq 2049); do cat "$tree/PM/john/$n.cnm"; done | cmp -s - "$work/mailbox" ||
  { echo "hard_limits: the new-mail files joined differ from the mailbox" >&2; exit 1; }
echo "  2049 new-mail files, joined byte for byte the mailbox"
rm -rf "$tree" "$work/mailbox" "$message"

echo "== katopm: a message with a single line of 10 MB"
tree="$work/in"
mkdir -p "$tree/C/SPOOL/MAIL" "$tree/PM/john"
{ printf 'From sender@far.example\r\n\r\n'; long_line 10000000; printf '\r\nend\r\n'; } >"$tree/C/SPOOL/MAIL/john.TXT"
cp "$tree/C/SPOOL/MAIL/john.TXT" "$work/expected"
measure "$tree" KA9Q=C/SPOOL/MQUEUE PMAIL=PM "$katopm" john
same "$tree/PM/john/1.cnm" "$work/expected" "1.cnm"
rm -rf "$tree"

echo "== pmtoka: a message with a single line of 10 MB (bare line feeds in, CR LF out)"
tree="$work/out"
mkdir -p "$tree/C/SPOOL/MQUEUE" "$tree/GW"
printf 'hostname myhost\n' >"$tree/C/autoexec.net"
{
  printf 'From: jd@pc\nTo:           bob@two.example\nSubject: big\n\n'
  long_line 10000000
  printf '\nend\n'
} >"$tree/GW/BIG.TXT"
{
  printf 'From:         john@myhost\r\nMessage-ID:   <1@myhost>\r\nTo:           bob@two.example\r\n'
  printf 'Subject: big\r\n\r\n'
  long_line 10000000
  printf '\r\nend\r\n'
} >"$work/expected"
measure "$tree" KA9Q=C/SPOOL/MQUEUE GW=GW "$pmtoka" john
same "$tree/C/SPOOL/MQUEUE/1.TXT" "$work/expected" "1.TXT"
printf 'two.example\r\njohn@myhost\r\nbob@two.example\r\n' >"$work/expected"
same "$tree/C/SPOOL/MQUEUE/1.WRK" "$work/expected" "1.WRK"
echo "== all hard limits met"
