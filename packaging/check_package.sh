#!/usr/bin/env bash
# Package check, run by .ci/run as root after the tests: lints the man pages (mandoc -W all),
# builds the Debian package with CPack and lints it (lintian: no error, no warning), checks that
# its programs are stripped and hardened, checks `cmake --install --strip`, installs the package
# with dpkg, verifies the installed systemd units (systemd-analyze verify, which needs no running
# systemd), runs both installed programs once on a fresh copy of the sample tree (their lines on
# standard error and in the system log included) and once as the README's cron lines run them,
# checks the man pages are found, then removes the package again.
# Exits non-zero on the first failure. Needs root (dpkg -i), no terminal and no input.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/package"
package=ka9q-pmail-gateways

fail() {
  echo "check_package: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root: it installs the package with dpkg -i"
for tool in cmake cpack dpkg dpkg-deb mandoc lintian readelf systemd-analyze; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/check-package.XXXXXX")"
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    dpkg -r "$package" >/dev/null 2>&1 || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

echo "-- man pages: mandoc -T lint -W all"
for page in "$repo/man/pmtoka.1" "$repo/man/katopm.1"; do
  lint_status=0
  lint="$(mandoc -T lint -W all "$page" 2>&1)" || lint_status=$?
  if [ -n "$lint" ] || [ "$lint_status" -ne 0 ]; then
    printf '%s\n' "$lint" >&2
    fail "mandoc lint reports $page (status $lint_status)"
  fi
done

echo "-- building the package in build/package"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
rm -rf -- "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
debs=("$build"/packages/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb in $build/packages"
deb="${debs[0]}"
echo "   $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "package name is not $package"
[ "$(dpkg-deb -f "$deb" Section)" = mail ] || fail "package section is not mail"
case "$(dpkg-deb -f "$deb" Maintainer)" in
  "Corvane Gateway software <"*@*">") ;;
  *) fail "the maintainer does not name the project: $(dpkg-deb -f "$deb" Maintainer)" ;;
esac
depends="$(dpkg-deb -f "$deb" Depends)"
case "$depends" in
  *libc6*) ;;
  *) fail "package depends ($depends) do not name libc6" ;;
esac
contents="$(dpkg-deb -c "$deb")"
doc=./usr/share/doc/$package
units=./usr/lib/systemd/system
for path in ./usr/bin/pmtoka ./usr/bin/katopm ./usr/share/man/man1/pmtoka.1.gz ./usr/share/man/man1/katopm.1.gz \
  "$doc/copyright" "$doc/changelog.Debian.gz" "$doc/README.md" "$doc/deployment.md" \
  "$units/pmtoka.service" "$units/pmtoka.timer" "$units/katopm@.service" "$units/katopm@.path" \
  "$units/katopm@.timer"; do
  grep -q -F " $path" <<<"$contents" || fail "package lacks $path"
done

echo "-- lintian"
lint_status=0
# --allow-root: the check runs as root for dpkg -i; lintian only reads the package.
lint="$(lintian --allow-root --fail-on error,warning "$deb" 2>&1)" || lint_status=$?
if [ -n "$lint" ] || [ "$lint_status" -ne 0 ]; then
  printf '%s\n' "$lint" >&2
  fail "lintian reports the package (status $lint_status)"
fi

# stripped and hardened: no symbol table; PIE, full RELRO with immediate binding, stack protector,
# fortified functions.
check_binary() {
  local binary=$1 what=$2 sections header segments dynamic symbols
  # Each listing taken whole first: grep -q on a pipe would end readelf early (pipefail).
  sections="$(readelf -W -S "$binary")"
  header="$(readelf -W -h "$binary")"
  segments="$(readelf -W -l "$binary")"
  dynamic="$(readelf -W -d "$binary")"
  symbols="$(readelf -W --dyn-syms "$binary")"
  ! grep -q -F '.symtab' <<<"$sections" || fail "$what is not stripped"
  grep -q 'Type:.*DYN' <<<"$header" || fail "$what is not position-independent"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$what has no RELRO segment"
  grep -q -E 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$what does not bind at start-up (-z now)"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$what has no stack protector"
  grep -q -E '__[a-z]+_chk' <<<"$symbols" || fail "$what has no fortified functions"
}
unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
for program in pmtoka katopm; do
  check_binary "$unpacked/usr/bin/$program" "packaged $program"
done

echo "-- cmake --install --strip"
cmake --install "$build" --strip --prefix "$work/prefix" >/dev/null
for program in pmtoka katopm; do
  check_binary "$work/prefix/bin/$program" "installed $program"
done
grep -q -F "ExecStart=$work/prefix/bin/pmtoka " "$work/prefix/lib/systemd/system/pmtoka.service" ||
  fail "the installed pmtoka.service does not run the installed pmtoka"

echo "-- installing with dpkg -i"
installed=yes
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null
[ -x /usr/bin/pmtoka ] && [ -x /usr/bin/katopm ] || fail "programs not installed in /usr/bin"
man_page="$(man -w pmtoka 2>/dev/null || true)"
if [ -z "$man_page" ]; then
  [ -f /usr/share/man/man1/pmtoka.1.gz ] || fail "man page pmtoka(1) not installed"
  man_page=/usr/share/man/man1/pmtoka.1.gz
fi
[ -f /usr/share/man/man1/katopm.1.gz ] || fail "man page katopm(1) not installed"
echo "   man page: $man_page"
/usr/bin/pmtoka --version >/dev/null || fail "pmtoka --version failed"

echo "-- systemd-analyze verify on the installed units"
# A template is verified as it is, and as the instance the deployment guide enables.
unit_copies="$work/units"
mkdir -p -- "$unit_copies"
for unit in katopm@.service katopm@.path katopm@.timer; do
  cp -- "/usr/lib/systemd/system/$unit" "$unit_copies/${unit/@/@john}"
done
# The units name their man pages, which verify looks up when man is there.
man_check=no
command -v man >/dev/null 2>&1 && man_check=yes
verify="$(cd /usr/lib/systemd/system && systemd-analyze verify --man="$man_check" pmtoka.service pmtoka.timer katopm@.service \
  katopm@.path katopm@.timer 2>&1 && cd "$unit_copies" && systemd-analyze verify --man=no ./katopm@john.service \
  ./katopm@john.path ./katopm@john.timer 2>&1)" || fail "systemd-analyze verify failed:"$'\n'"$verify"
[ -z "$verify" ] || fail "systemd-analyze verify reports:"$'\n'"$verify"

echo "-- running the installed programs on a copy of the sample tree"
tree="$work/tree"
mkdir -p -- "$tree"
cp -R -- "$repo/examples/tree/." "$tree/"
messages="$(find "$tree/PMAIL/GW" -maxdepth 1 -type f -name '*.TXT' | wc -l)"
mails="$(grep -c '^From ' "$tree/C/SPOOL/MAIL/JOHN.TXT")"
[ "$messages" -gt 0 ] && [ "$mails" -gt 0 ] || fail "the sample tree has no messages"

# In a session of its own, so that no terminal is drawn on even when the script is run by hand;
# standard error and the system log line go to files of the tree.
run_in_tree() {
  local status=0
  (cd "$tree" && env KA9Q=C/SPOOL/MQUEUE GW=PMAIL/GW PMAIL=PMAIL GATEWAY_SYSLOG_FILE="$work/syslog" \
    setsid --wait "$@" </dev/null 2>>"$work/stderr") || status=$?
  echo "$status"
}
pmtoka_status="$(run_in_tree /usr/bin/pmtoka JOHN "John Smith")"
[ "$pmtoka_status" -eq 0 ] || fail "installed pmtoka ended with status $pmtoka_status"
katopm_status="$(run_in_tree /usr/bin/katopm JOHN)"
[ "$katopm_status" -eq 0 ] || fail "installed katopm ended with status $katopm_status"

jobs="$(find "$tree/C/SPOOL/MQUEUE" -maxdepth 1 -type f -name '*.wrk' | wc -l)"
texts="$(find "$tree/C/SPOOL/MQUEUE" -maxdepth 1 -type f -name '*.txt' | wc -l)"
[ "$jobs" -eq "$messages" ] && [ "$texts" -eq "$messages" ] ||
  fail "expected $messages queue jobs, found $texts n.txt and $jobs n.wrk"
left="$(find "$tree/PMAIL/GW" -maxdepth 1 -type f -name '*.TXT' | wc -l)"
[ "$left" -eq 0 ] || fail "$left messages left in the gateway directory"
new_mail="$(find "$tree/PMAIL/JOHN" -maxdepth 1 -type f -name '*.CNM' | wc -l)"
[ "$new_mail" -eq "$mails" ] || fail "expected $mails new-mail files, found $new_mail"
[ ! -e "$tree/C/SPOOL/MAIL/JOHN.TXT" ] || fail "the mailbox was not deleted"
[ -s "$tree/pmtoka.log" ] && [ -s "$tree/katopm.log" ] || fail "run logs missing"
echo "   pmtoka: $jobs queue jobs, katopm: $new_mail new-mail files, both status 0"
grep -q -F "pmtoka: Input file = PMAIL/GW/" "$work/stderr" || fail "pmtoka's lines are not on standard error"
grep -q -E "^mail\.info pmtoka\[[0-9]+\]: user=JOHN queued=$messages \(" "$work/syslog" ||
  fail "no system log line of pmtoka: $(cat "$work/syslog")"
grep -q -E "^mail\.info katopm\[[0-9]+\]: user=JOHN delivered=$mails \(" "$work/syslog" ||
  fail "no system log line of katopm: $(cat "$work/syslog")"

echo "-- the README's cron lines, with cron's environment"
# Cron runs a line with sh, PATH=/usr/bin:/bin and the crontab's variables only. The lines are
# the README's own (for a drive C kept as /srv/dos/C), with /srv/dos replaced by a fresh tree.
cron_tree="$work/cron"
mkdir -p -- "$cron_tree/C"
cp -R -- "$repo/examples/tree/C/." "$cron_tree/C/"
cp -R -- "$repo/examples/tree/PMAIL" "$cron_tree/C/PMAIL"
cron_lines="$(sed -n 's/^\*\/[0-9]* \* \* \* \* //p' "$repo/README.md" | grep -E '/usr/(local/)?bin/(pmtoka|katopm)')"
[ "$(wc -l <<<"$cron_lines")" -eq 2 ] || fail "the README has no two cron lines with full paths: $cron_lines"
while IFS= read -r line; do
  line="${line//\/srv\/dos/$cron_tree}"
  line="${line//\/usr\/local\/bin\//\/usr\/bin\/}" # the package installs into /usr/bin
  cron_status=0
  env -i PATH=/usr/bin:/bin HOME=/root SHELL=/bin/sh GATEWAY_SYSLOG_FILE= setsid --wait sh -c "$line" \
    </dev/null >/dev/null 2>&1 || cron_status=$?
  [ "$cron_status" -eq 0 ] || fail "the cron line ended with status $cron_status: $line"
done <<<"$cron_lines"
[ -n "$(find "$cron_tree/C/SPOOL/MQUEUE" -name '*.wrk')" ] || fail "the cron line of pmtoka queued nothing"
[ ! -e "$cron_tree/C/SPOOL/MAIL/JOHN.TXT" ] || fail "the cron line of katopm delivered nothing"
echo "   both cron lines ran with status 0"

echo "-- removing with dpkg -r"
dpkg -r "$package" >/dev/null
installed=no
[ ! -e /usr/bin/pmtoka ] && [ ! -e /usr/bin/katopm ] || fail "programs still in /usr/bin after dpkg -r"
[ ! -e /usr/share/man/man1/pmtoka.1.gz ] || fail "man page still installed after dpkg -r"
[ ! -e /usr/lib/systemd/system/pmtoka.service ] || fail "units still installed after dpkg -r"
echo "-- package check passed"
