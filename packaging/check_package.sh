#!/usr/bin/env bash
# Package check, run by .ci/run as root after the tests: lints the man pages (mandoc -W all),
# builds the Debian package with CPack and lints it (lintian --pedantic: no error, no warning),
# checks that its programs are stripped and hardened, checks `cmake --install --strip`, rates
# the units with systemd-analyze security (2.0 at most), then, in a throwaway copy of this
# machine (packaging/throwaway_root.sh), goes through the package's life: install (the account,
# the log directory, the conffiles, the generator's drop-ins, systemd-analyze verify, both
# programs on the sample tree), enable the instances of one user, upgrade to a later version
# (a changed conffile kept, the links kept), remove (units stopped, no link left naming a unit
# that is gone), install again (the links back), purge (nothing of the package left).
# systemd is not running there: the links and files are checked, not running services.
# Exits non-zero on the first failure. Needs root (dpkg, overlayfs), no terminal and no input.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build/package"
package=ka9q-pmail-gateways

fail() {
  echo "check_package: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root: it installs the package with dpkg -i"
for tool in cmake cpack dpkg dpkg-deb mandoc lintian readelf systemd-analyze unshare logrotate; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing"
done

work="$(mktemp -d "${TMPDIR:-/tmp}/check-package.XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

# ---- inside the throwaway root: the package's life ----------------------------------------
units_dir=/usr/lib/systemd/system
instance_units="pmtoka@john.timer katopm@john.path katopm@john.timer"

# Every symbolic link under /etc/systemd that names a unit file which is not there.
dangling_links() {
  find /etc/systemd -xtype l 2>/dev/null || true
}

enabled_links() {
  find /etc/systemd/system -path '*.wants/*' \( -name 'pmtoka@*' -o -name 'katopm@*' \) 2>/dev/null | sort
}

# The JNOS tree the configuration names, with the sample messages: /jnos, and /srv/dos/PMAIL.
make_trees() {
  mkdir -p /jnos/spool/mqueue /jnos/spool/mail /srv/dos
  printf 'hostname pc1.example.org\n' >/jnos/autoexec.nos
  cp -R -- "$repo/examples/tree/PMAIL" /srv/dos/PMAIL
  cp -- "$repo/examples/tree/C/SPOOL/MAIL/JOHN.TXT" /jnos/spool/mail/john.txt
  mkdir -p /srv/dos/PMAIL/MAIL/JOHN
  chown -R dosmail:dosmail /jnos /srv/dos
}

life_cycle() {
  local deb=$1 later=$2
  [ -z "$(dangling_links)" ] || fail "this machine has dangling unit links already: $(dangling_links)"

  echo "-- install: dpkg -i $(basename "$deb")"
  DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null
  [ -x /usr/bin/pmtoka ] && [ -x /usr/bin/katopm ] || fail "programs not installed in /usr/bin"
  /usr/bin/pmtoka --version >/dev/null || fail "pmtoka --version failed"
  [ -f /usr/share/man/man1/pmtoka.1.gz ] && [ -f /usr/share/man/man1/katopm.1.gz ] || fail "man pages not installed"
  local account
  account="$(getent passwd dosmail)" || fail "no account dosmail after the installation"
  local uid
  uid="$(cut -d: -f3 <<<"$account")"
  [ "$uid" -lt 1000 ] || fail "dosmail is no system account (uid $uid)"
  [ "$(stat -c '%U:%G %a' /var/log/ka9q-pmail-gateways)" = "dosmail:dosmail 750" ] ||
    fail "log directory: $(stat -c '%U:%G %a' /var/log/ka9q-pmail-gateways 2>&1)"
  local conffiles
  conffiles="$(dpkg-query -W -f='${Conffiles}\n' "$package")"
  for file in /etc/default/ka9q-pmail-gateways /etc/logrotate.d/ka9q-pmail-gateways; do
    grep -q -F " $file " <<<"$conffiles" || fail "$file is not a conffile: $conffiles"
  done
  logrotate -d /etc/logrotate.d/ka9q-pmail-gateways >"$work/logrotate" 2>&1 || {
    cat "$work/logrotate" >&2
    fail "logrotate does not accept its file"
  }
  grep -q -i 'error' "$work/logrotate" && { cat "$work/logrotate" >&2; fail "logrotate reports an error"; }

  echo "-- the generator's drop-ins from /etc/default/ka9q-pmail-gateways"
  local generated="$work/generator"
  mkdir -p "$generated"
  /usr/lib/systemd/system-generators/ka9q-pmail-gateways "$generated" "$generated.early" "$generated.late"
  local queue mail
  queue="$(sed -n 's/^KA9Q=//p' /etc/default/ka9q-pmail-gateways)"
  mail="${queue%/*}/mail"
  grep -q -x -F "PathChanged=$mail/%i.txt" "$generated/katopm@.path.d/50-configuration.conf" ||
    fail "the path unit does not watch $mail/%i.txt"
  grep -q -F -- "-$queue" "$generated/pmtoka@.service.d/50-configuration.conf" ||
    fail "pmtoka@.service may not write $queue"

  echo "-- systemd-analyze verify, the templates and John's instances with the drop-ins"
  make_trees
  local copies="$work/units"
  mkdir -p "$copies"
  for unit in pmtoka@.service pmtoka@.timer katopm@.service katopm@.path katopm@.timer; do
    cp -- "$units_dir/$unit" "$copies/${unit/@/@john}"
  done
  local verify
  verify="$(cd "$copies" && SYSTEMD_UNIT_PATH="$generated:$units_dir:" systemd-analyze verify --man=no \
    ./pmtoka@john.service ./pmtoka@john.timer ./katopm@john.service ./katopm@john.path ./katopm@john.timer 2>&1)" ||
    fail "systemd-analyze verify failed:"$'\n'"$verify"
  [ -z "$verify" ] || fail "systemd-analyze verify reports:"$'\n'"$verify"
  # Without its drop-in (no usable KA9Q) the path unit refuses to load rather than watch nothing.
  local refused
  refused="$(cd "$copies" && SYSTEMD_UNIT_PATH="$units_dir:" systemd-analyze verify --man=no ./katopm@john.path 2>&1)" &&
    fail "katopm@john.path loads without a watched path"
  grep -q 'lacks path setting' <<<"$refused" || fail "katopm@john.path without its drop-in: $refused"

  echo "-- the installed programs as the units run them (dosmail, --quiet, in the log directory)"
  chmod 0755 "$work"
  install -m 0666 /dev/null "$work/syslog"
  local status=0
  (cd /var/log/ka9q-pmail-gateways && setpriv --reuid=dosmail --regid=dosmail --clear-groups \
    env -i PATH=/usr/bin:/bin KA9Q=/jnos/spool/mqueue GW=/srv/dos/PMAIL/GW PMAIL=/srv/dos/PMAIL/MAIL \
    GATEWAY_SYSLOG_FILE="$work/syslog" PMTOKA_SETTLE=0 setsid --wait /usr/bin/pmtoka --quiet -- john "John Smith" \
    </dev/null >"$work/out" 2>"$work/err") || status=$?
  [ "$status" -eq 0 ] || fail "pmtoka ended with status $status: $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "pmtoka --quiet wrote on standard error: $(cat "$work/err")"
  (cd /var/log/ka9q-pmail-gateways && setpriv --reuid=dosmail --regid=dosmail --clear-groups \
    env -i PATH=/usr/bin:/bin KA9Q=/jnos/spool/mqueue PMAIL=/srv/dos/PMAIL/MAIL \
    GATEWAY_SYSLOG_FILE="$work/syslog" setsid --wait /usr/bin/katopm --quiet -- john \
    </dev/null >"$work/out" 2>"$work/err") || status=$?
  [ "$status" -eq 0 ] || fail "katopm ended with status $status: $(cat "$work/err")"
  [ ! -s "$work/err" ] || fail "katopm --quiet wrote on standard error: $(cat "$work/err")"
  local messages jobs new_mail
  messages="$(find "$repo/examples/tree/PMAIL/GW" -maxdepth 1 -name '*.TXT' | wc -l)"
  jobs="$(find /jnos/spool/mqueue -maxdepth 1 -name '*.wrk' | wc -l)"
  [ "$jobs" -eq "$messages" ] || fail "expected $messages queue jobs, found $jobs"
  new_mail="$(find /srv/dos/PMAIL/MAIL/JOHN -maxdepth 1 -name '*.CNM' | wc -l)"
  [ "$new_mail" -eq "$(grep -c '^From ' "$repo/examples/tree/C/SPOOL/MAIL/JOHN.TXT")" ] ||
    fail "found $new_mail new-mail files"
  [ -s /var/log/ka9q-pmail-gateways/pmtoka.log ] && [ -s /var/log/ka9q-pmail-gateways/katopm.log ] ||
    fail "no run logs in /var/log/ka9q-pmail-gateways"
  grep -q -E "^mail\.info pmtoka\[[0-9]+\]: user=john queued=$messages " "$work/syslog" ||
    fail "no system log line of pmtoka: $(cat "$work/syslog")"
  echo "   pmtoka: $jobs queue jobs, katopm: $new_mail new-mail files, nothing on standard error"

  echo "-- enable John's instances"
  # As the guide does; offline, systemctl only makes the links.
  systemctl enable $instance_units >/dev/null 2>&1
  local links
  links="$(enabled_links)"
  [ "$(wc -l <<<"$links")" -eq 3 ] || fail "expected 3 enablement links, found: $links"

  echo "-- upgrade to $(dpkg-deb -f "$later" Version), a conffile changed by the administrator"
  sed -i 's|^PMTOKA_NAME=.*|PMTOKA_NAME=John Smith|' /etc/default/ka9q-pmail-gateways
  # The link an earlier release's single pmtoka.timer left, naming a unit that is gone.
  ln -s /lib/systemd/system/pmtoka.timer /etc/systemd/system/timers.target.wants/pmtoka.timer
  DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold "$later" >/dev/null 2>"$work/upgrade"
  grep -q 'pmtoka.timer is now pmtoka@<user>' "$work/upgrade" || fail "the upgrade says nothing of pmtoka.timer"
  [ "$(dpkg-query -W -f='${Version}' "$package")" = "$(dpkg-deb -f "$later" Version)" ] || fail "not upgraded"
  grep -q -x 'PMTOKA_NAME=John Smith' /etc/default/ka9q-pmail-gateways || fail "the upgrade replaced the changed conffile"
  [ "$(enabled_links)" = "$links" ] || fail "the upgrade changed the enablement links: $(enabled_links)"
  [ -z "$(dangling_links)" ] || fail "dangling links after the upgrade: $(dangling_links)"

  echo "-- remove: dpkg -r"
  dpkg -r "$package" >/dev/null
  [ ! -e /usr/bin/pmtoka ] && [ ! -e /usr/bin/katopm ] || fail "programs still in /usr/bin after dpkg -r"
  [ ! -e /usr/share/man/man1/pmtoka.1.gz ] || fail "man page still installed after dpkg -r"
  [ ! -e "$units_dir/pmtoka@.service" ] || fail "units still installed after dpkg -r"
  [ ! -e /usr/lib/systemd/system-generators/ka9q-pmail-gateways ] || fail "the generator is still there"
  [ -z "$(dangling_links)" ] || fail "dangling links after dpkg -r: $(dangling_links)"
  [ -z "$(enabled_links)" ] || fail "enablement links left after dpkg -r: $(enabled_links)"
  [ -f /etc/default/ka9q-pmail-gateways ] || fail "dpkg -r removed the settings (a conffile stays until purge)"
  [ -d /var/log/ka9q-pmail-gateways ] || fail "dpkg -r removed the run logs"

  echo "-- install again: the instances come back enabled"
  DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold "$later" >/dev/null
  [ "$(enabled_links)" = "$links" ] || fail "the links did not come back: $(enabled_links)"

  echo "-- purge: dpkg -r, then dpkg --purge"
  dpkg -r "$package" >/dev/null
  # dpkg says it keeps /usr/lib/systemd/system-generators, which other packages use too.
  dpkg --purge "$package" >/dev/null 2>"$work/purge" || { cat "$work/purge" >&2; fail "dpkg --purge failed"; }
  grep -v "system-generators' not empty" "$work/purge" >&2 || true
  [ -z "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" ] || fail "dpkg still knows the package"
  for path in /etc/default/ka9q-pmail-gateways /etc/logrotate.d/ka9q-pmail-gateways \
    /var/log/ka9q-pmail-gateways /var/lib/ka9q-pmail-gateways /usr/share/doc/$package \
    /usr/lib/tmpfiles.d/ka9q-pmail-gateways.conf; do
    [ ! -e "$path" ] || fail "$path is left after the purge"
  done
  [ -z "$(dangling_links)" ] && [ -z "$(enabled_links)" ] || fail "links left after the purge"
  echo "-- life cycle passed"
}

if [ "${1:-}" = --inside ]; then
  life_cycle "$2" "$3"
  exit 0
fi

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
  "$doc/copyright" "$doc/changelog.Debian.gz" "$doc/README.md.gz" \
  "$doc/deployment.md.gz" "$doc/file-formats.md.gz" "$doc/examples/ka9q-pmail-gateways.default" \
  "$units/pmtoka@.service" "$units/pmtoka@.timer" "$units/katopm@.service" "$units/katopm@.path" \
  "$units/katopm@.timer" ./usr/lib/systemd/system-generators/ka9q-pmail-gateways \
  ./usr/lib/tmpfiles.d/ka9q-pmail-gateways.conf ./etc/default/ka9q-pmail-gateways \
  ./etc/logrotate.d/ka9q-pmail-gateways; do
  grep -q -F " $path" <<<"$contents" || fail "package lacks $path"
done

echo "-- lintian"
lint_status=0
# --allow-root: the check runs as root for dpkg -i; lintian only reads the package.
lint="$(lintian --allow-root --pedantic --fail-on error,warning "$deb" 2>&1 | grep -v '^[IPXN]: ' || true)"
lintian --allow-root --pedantic --fail-on error,warning "$deb" >/dev/null 2>&1 || lint_status=$?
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
grep -q -F "ExecStart=$work/prefix/bin/pmtoka " "$work/prefix/lib/systemd/system/pmtoka@.service" ||
  fail "the installed pmtoka@.service does not run the installed pmtoka"
[ ! -e "$work/prefix/etc" ] || fail "cmake --install into a prefix other than /usr wrote an etc directory"

echo "-- systemd-analyze security (offline): 2.0 at most"
security="$work/security"
mkdir -p "$security"
for unit in pmtoka katopm; do
  cp -- "$unpacked/usr/lib/systemd/system/$unit@.service" "$security/$unit@john.service"
  rating="$(cd "$security" && systemd-analyze security --offline=true --no-pager "./$unit@john.service" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  [ -n "$rating" ] || fail "systemd-analyze security rated no $unit@john.service"
  awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "$unit@.service is rated $rating (exposed)"
  echo "   $unit@.service: $rating"
done

echo "-- the generator: the watched mailbox and the writable trees from the settings"
# Each case: the settings file's lines, then the PathChanged= line expected ("-" for none) and the
# ReadWritePaths= of pmtoka@.service.
generator_case() {
  local settings=$1 path=$2 writable=$3 out="$work/generated" got
  rm -rf -- "$out"
  printf '%b' "$settings" >"$work/settings"
  GATEWAY_CONFIG="$work/settings" GATEWAY_USERS_DIR="$work/users" \
    "$repo/packaging/generator/ka9q-pmail-gateways" "$out" "$out.early" "$out.late"
  got="$(sed -n 's/^PathChanged=//p' "$out/katopm@.path.d/50-configuration.conf" 2>/dev/null || true)"
  [ "${got:--}" = "$path" ] || fail "generator, settings '$settings': PathChanged=$got, not $path"
  got="$(sed -n 's/^ReadWritePaths=//p' "$out/pmtoka@.service.d/50-configuration.conf" 2>/dev/null || true)"
  [ "$got" = "$writable" ] || fail "generator, settings '$settings': ReadWritePaths=$got, not $writable"
}
mkdir -p "$work/users"
generator_case 'KA9Q=/jnos/spool/mqueue\nGW=/srv/dos/PMAIL/GW\nPMAIL=/srv/dos/PMAIL/MAIL\n' \
  '/jnos/spool/mail/%i.txt' '-/jnos/spool/mqueue -/srv/dos/PMAIL -/srv/dos/PMAIL/MAIL'
generator_case 'KA9Q=/jnos/spool/\n' '/jnos/spool/mail/%i.txt' '-/jnos/spool/mqueue'
generator_case 'KA9Q="/nos/mqueue"\nKA9Q=/ka9q/mqueue\n' '/ka9q/mail/%i.txt' '-/ka9q/mqueue'
generator_case '  KA9Q = /nos/mqueue  \nGW=relative/GW\n' '/nos/mail/%i.txt' '-/nos/mqueue'
generator_case 'KA9Q=C/SPOOL/MQUEUE\n' - ''
generator_case 'KA9Q=/my nos/mqueue\n' - ''
generator_case '# KA9Q=/jnos/spool/mqueue\n' - ''
mkdir -p "$work/case/spool/MAIL" "$work/case/spool/MQUEUE"
generator_case "KA9Q=$work/case/spool/mqueue\n" "$work/case/spool/MAIL/%i.txt" "-$work/case/spool/MQUEUE"
printf 'GW=/home/mary/dos/PMAIL/GW\nPMTOKA_NAME=Mary\n' >"$work/users/mary.conf"
generator_case 'KA9Q=/jnos/spool/mqueue\n' '/jnos/spool/mail/%i.txt' '-/jnos/spool/mqueue'
grep -q -x 'ReadWritePaths=-/home/mary/dos/PMAIL' "$work/generated/pmtoka@mary.service.d/50-configuration.conf" ||
  fail "the generator gives mary's pmtoka@ no writable gateway tree"

echo "-- a later version for the upgrade"
later_tree="$work/later"
dpkg-deb -R "$deb" "$later_tree"
version="$(dpkg-deb -f "$deb" Version)"
later_version="${version%-*}-$((${version##*-} + 1))"
sed -i "s/^Version: .*/Version: $later_version/" "$later_tree/DEBIAN/control"
later="$build/packages/${package}_${later_version}_upgrade.deb"
dpkg-deb --root-owner-group -b "$later_tree" "$later" >/dev/null

echo "-- the life cycle, in a throwaway copy of this machine"
"$repo/packaging/throwaway_root.sh" "$repo/packaging/check_package.sh" --inside "$deb" "$later"
echo "-- package check passed"

