#!/usr/bin/env bash
# Package check, run by .ci/run as root after the tests: builds the Debian package with CPack,
# lints the man pages, installs the package with dpkg, runs both installed programs once on a fresh
# copy of the sample tree, checks the man pages are found, then removes the package again.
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
for tool in cmake cpack dpkg dpkg-deb mandoc; do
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

echo "-- man pages: mandoc -T lint -W warning"
for page in "$repo/man/pmtoka.1" "$repo/man/katopm.1"; do
  lint_status=0
  lint="$(mandoc -T lint -W warning "$page" 2>&1)" || lint_status=$?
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
depends="$(dpkg-deb -f "$deb" Depends)"
case "$depends" in
  *libc6*) ;;
  *) fail "package depends ($depends) do not name libc6" ;;
esac
contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/pmtoka ./usr/bin/katopm ./usr/share/man/man1/pmtoka.1.gz ./usr/share/man/man1/katopm.1.gz; do
  grep -q -F " $path" <<<"$contents" || fail "package lacks $path"
done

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

echo "-- running the installed programs on a copy of the sample tree"
tree="$work/tree"
mkdir -p -- "$tree"
cp -R -- "$repo/examples/tree/." "$tree/"
messages="$(find "$tree/PMAIL/GW" -maxdepth 1 -type f -name '*.TXT' | wc -l)"
mails="$(grep -c '^From ' "$tree/C/SPOOL/MAIL/JOHN.TXT")"
[ "$messages" -gt 0 ] && [ "$mails" -gt 0 ] || fail "the sample tree has no messages"

# In a session of its own, so that no terminal is drawn on even when the script is run by hand.
run_in_tree() {
  local status=0
  (cd "$tree" && env KA9Q=C/SPOOL/MQUEUE GW=PMAIL/GW PMAIL=PMAIL setsid --wait "$@" </dev/null) || status=$?
  echo "$status"
}
pmtoka_status="$(run_in_tree /usr/bin/pmtoka JOHN "John Smith")"
[ "$pmtoka_status" -eq 0 ] || fail "installed pmtoka ended with status $pmtoka_status"
katopm_status="$(run_in_tree /usr/bin/katopm JOHN)"
[ "$katopm_status" -eq 0 ] || fail "installed katopm ended with status $katopm_status"

jobs="$(find "$tree/C/SPOOL/MQUEUE" -maxdepth 1 -type f -name '*.WRK' | wc -l)"
texts="$(find "$tree/C/SPOOL/MQUEUE" -maxdepth 1 -type f -name '*.TXT' | wc -l)"
[ "$jobs" -eq "$messages" ] && [ "$texts" -eq "$messages" ] ||
  fail "expected $messages queue jobs, found $texts N.TXT and $jobs N.WRK"
left="$(find "$tree/PMAIL/GW" -maxdepth 1 -type f -name '*.TXT' | wc -l)"
[ "$left" -eq 0 ] || fail "$left messages left in the gateway directory"
new_mail="$(find "$tree/PMAIL/JOHN" -maxdepth 1 -type f -name '*.CNM' | wc -l)"
[ "$new_mail" -eq "$mails" ] || fail "expected $mails new-mail files, found $new_mail"
[ ! -e "$tree/C/SPOOL/MAIL/JOHN.TXT" ] || fail "the mailbox was not deleted"
[ -s "$tree/pmtoka.log" ] && [ -s "$tree/katopm.log" ] || fail "run logs missing"
echo "   pmtoka: $jobs queue jobs, katopm: $new_mail new-mail files, both status 0"

echo "-- removing with dpkg -r"
dpkg -r "$package" >/dev/null
installed=no
[ ! -e /usr/bin/pmtoka ] && [ ! -e /usr/bin/katopm ] || fail "programs still in /usr/bin after dpkg -r"
[ ! -e /usr/share/man/man1/pmtoka.1.gz ] || fail "man page still installed after dpkg -r"
echo "-- package check passed"
