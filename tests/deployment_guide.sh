#!/usr/bin/env bash
# The deployment guide as a test: in a throwaway copy of this machine (packaging/throwaway_root.sh)
# a machine with JNOS in /jnos (account jnos) and John's DOS drive /srv/dos is made, the package is
# installed, and every `sh` block of doc/deployment.md runs as root, in order, as it stands; then
# the crontab lines run as cron runs them, and the results are checked as the guide's last
# section lists them. systemd is not PID 1 here: a stand-in systemctl makes the links and runs
# the units' generator on daemon-reload, and the links and drop-ins are checked.
# Any failed check ends the test with status 1.
#
#   tests/deployment_guide.sh          needs root; builds the package in build/package if needed
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
guide="$repo/doc/deployment.md"

fail() {
  echo "deployment_guide: $*" >&2
  exit 1
}

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || fail "must run as root: it installs the package in a throwaway root"
  debs=("$repo"/build/package/packages/ka9q-pmail-gateways_*_*.deb)
  if [ ! -f "${debs[0]}" ]; then
    echo "-- building the package in build/package"
    cmake -S "$repo" -B "$repo/build/package" -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF >/dev/null
    cmake --build "$repo/build/package" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
    (cd "$repo/build/package" && cpack -G DEB -B "$repo/build/package/packages" >/dev/null)
  fi
  deb=""
  for candidate in "$repo"/build/package/packages/ka9q-pmail-gateways_*_*.deb; do
    case "$candidate" in
      *_upgrade.deb) ;; # the later version that the package check makes
      *) deb=$candidate ;;
    esac
  done
  [ -n "$deb" ] || fail "no package in build/package/packages"
  exec "$repo/packaging/throwaway_root.sh" "$repo/tests/deployment_guide.sh" --inside "$deb"
fi
deb=$2

work="$(mktemp -d /tmp/deployment-guide.XXXXXX)"
chmod 0755 "$work"
trap 'rm -rf -- "$work"' EXIT

# Runs a check named $1 (the rest: the command).
check() {
  local name=$1
  shift
  if "$@"; then
    echo "   $name: ok"
  else
    fail "check $name failed"
  fi
}

echo "-- the machine before the gateways: JNOS in /jnos, John's drive /srv/dos"
useradd --system --home-dir /jnos --shell /usr/sbin/nologin jnos
useradd --create-home --shell /bin/sh john
install -d -o jnos -g jnos -m 0755 /jnos /jnos/spool /jnos/spool/mqueue /jnos/spool/mail
printf 'hostname pc1.example.org\r\nsmtp timer 60\r\n' >/jnos/autoexec.nos
install -o jnos -g jnos -m 0600 /dev/null /jnos/ftpusers
printf 'john secret /jnos/public rw\n' >/jnos/ftpusers
printf '41' >/jnos/spool/mqueue/sequence.seq
chown jnos:jnos /jnos/autoexec.nos /jnos/spool/mqueue/sequence.seq
chmod 0600 /jnos/spool/mqueue/sequence.seq
cp -- "$repo/examples/tree/C/SPOOL/MAIL/JOHN.TXT" /jnos/spool/mail/john.txt
chown jnos:jnos /jnos/spool/mail/john.txt
chmod 0600 /jnos/spool/mail/john.txt
install -d -o john -g john -m 0755 /srv/dos /srv/dos/PMAIL /srv/dos/PMAIL/GW /srv/dos/PMAIL/MAIL \
  /srv/dos/PMAIL/MAIL/JOHN
for message in "$repo"/examples/tree/PMAIL/GW/*.TXT; do
  install -o john -g john -m 0644 "$message" /srv/dos/PMAIL/GW/
done
messages="$(find /srv/dos/PMAIL/GW -maxdepth 1 -name '*.TXT' | wc -l)"
mails="$(grep -c '^From ' /jnos/spool/mail/john.txt)"
# The mailer's tree outside its queue and mail directories, to compare at the end.
mailer_tree() {
  find /jnos \( -path /jnos/spool/mqueue -o -path /jnos/spool/mail \) -prune -o -printf '%p %u:%g %m\n' | sort
}
mailer_tree >"$work/mailer-before"

echo "-- the package: dpkg -i $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null

# systemd is not running: systemctl makes and removes links offline; daemon-reload runs the
# generators as systemd would, into /run/systemd/generator; starting and stopping is skipped.
shim="$work/bin"
mkdir -p "$shim"
cat >"$shim/systemctl" <<'EOF'
#!/bin/sh
if [ -d /run/systemd/system ]; then exec /usr/bin/systemctl "$@"; fi
case "$1" in
  daemon-reload)
    rm -rf /run/systemd/generator && mkdir -p /run/systemd/generator
    for generator in /usr/lib/systemd/system-generators/ka9q-pmail-gateways; do
      "$generator" /run/systemd/generator /run/systemd/generator.early /run/systemd/generator.late
    done
    ;;
  enable | disable)
    verb=$1
    shift
    args=""
    for a in "$@"; do [ "$a" = --now ] || args="$args $a"; done
    exec /usr/bin/systemctl "$verb" $args
    ;;
  *) echo "(systemctl $*: skipped, systemd is not running)" ;;
esac
EOF
chmod 0755 "$shim/systemctl"

# The mailer delivers to John as JNOS does with umask 007: under john.lck, appended.
deliver_mail() {
  runuser -u jnos -- sh -c 'umask 007 && cd /jnos/spool/mail && set -C && : >john.lck && set +C &&
    printf "From mary@example.net Mon Dec 21 10:00:00 2026\nSubject: %s\n\nhello\n" "$1" >>john.txt &&
    rm -f john.lck' sh "$1"
}
# John writes a message in Pegasus Mail.
write_message() {
  runuser -u john -- sh -c 'umask 022 && printf "From: john\r\nTo:           fred@far.example\r\n\r\n%s\r\n" "$1" \
    >"/srv/dos/PMAIL/GW/$1.TXT"' sh "$1"
}

echo "-- every sh block of doc/deployment.md, in order"
blocks="$work/blocks"
mkdir -p "$blocks"
awk -v dir="$blocks" '
  /^```sh$/ { n++; file = sprintf("%s/%02d.sh", dir, n); inside = 1; next }
  /^```/ { inside = 0; next }
  inside { print > file }
' "$guide"
block_count="$(find "$blocks" -name '*.sh' | wc -l)"
[ "$block_count" -ge 6 ] || fail "the guide has only $block_count sh blocks"
for block in "$blocks"/*.sh; do
  status=0
  (cd /root && PATH="$shim:/usr/sbin:/usr/bin:/sbin:/bin" bash -euo pipefail "$block") >"$work/block.out" 2>&1 ||
    status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/block.out" >&2
    fail "block $(basename "$block") of the guide ended with status $status:"$'\n'"$(cat "$block")"
  fi
done
echo "   $block_count blocks ran"

echo "-- the crontab, as cron runs it (dosmail, /bin/sh, PATH=/usr/bin:/bin, umask 022, env -i)"
awk '/^```crontab$/ { inside = 1; next } /^```/ { inside = 0 } inside' "$guide" >"$work/crontab"
cron_vars=()
cron_lines=()
while IFS= read -r line; do
  case "$line" in
    '' | '#'*) ;;
    [A-Z]*=*) cron_vars+=("$line") ;;
    *) cron_lines+=("$(sed -E 's/^([^ ]+ +){5}//' <<<"$line")") ;;
  esac
done <"$work/crontab"
[ "${#cron_lines[@]}" -eq 2 ] || fail "the guide's crontab has ${#cron_lines[@]} command lines, not 2"
grep -q -E '^MAILTO=[^@ ]+@[^ ]+$' <<<"$(printf '%s\n' "${cron_vars[@]}")" ||
  fail "the crontab mails nobody who reads it: ${cron_vars[*]}"
syslog="$work/syslog"
install -m 0666 /dev/null "$syslog"
# Runs crontab line $2 as account $1; its status in $cron_status, what cron would mail in $cron_mail.
cron_run() {
  cron_status=0
  (umask 022 && cd / && setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups \
    env -i PATH=/usr/bin:/bin SHELL=/bin/sh HOME=/ LOGNAME="$1" "${cron_vars[@]}" \
    GATEWAY_SYSLOG_FILE="$syslog" PMTOKA_SETTLE=0 setsid --wait /bin/sh -c "$2" </dev/null >"$work/cron.mail" 2>&1) ||
    cron_status=$?
  cron_mail="$(cat "$work/cron.mail")"
}
pmtoka_line="${cron_lines[0]}"
katopm_line="${cron_lines[1]}"

jobs() {
  find /jnos/spool/mqueue -maxdepth 1 -name '*.wrk' | wc -l
}
# Section 8's run by hand sent the messages there were.
check hand-run-queued test "$(jobs)" -eq "$messages"
write_message CRON1
write_message CRON2
cron_run dosmail "$pmtoka_line"
[ "$cron_status" -eq 0 ] || fail "the pmtoka line ended with status $cron_status: $cron_mail"
check cron-pmtoka-says-nothing test -z "$cron_mail"
check cron-pmtoka-queued test "$(jobs)" -eq $((messages + 2))
check cron-pmtoka-emptied-gw test -z "$(find /srv/dos/PMAIL/GW -maxdepth 1 -name '*.TXT')"
cron_run dosmail "$katopm_line"
[ "$cron_status" -eq 0 ] || fail "the katopm line ended with status $cron_status: $cron_mail"
check cron-katopm-says-nothing test -z "$cron_mail"
check cron-katopm-delivered test "$(find /srv/dos/PMAIL/MAIL/JOHN -maxdepth 1 -name '*.CNM' | wc -l)" -eq "$mails"
check cron-run-logs test -s /var/log/ka9q-pmail-gateways/pmtoka.log -a -s /var/log/ka9q-pmail-gateways/katopm.log

echo "-- after the cron runs, the mailer's account and the desktop user use what they left"
# JNOS numbers a job: it rewrites the counter in place.
check mailer-writes-counter runuser -u jnos -- sh -c 'n=$(cat /jnos/spool/mqueue/sequence.seq) &&
  printf "%s" $((n + 1)) >/jnos/spool/mqueue/sequence.seq'
# JNOS sends a job and deletes it.
check mailer-takes-jobs runuser -u jnos -- sh -c 'cd /jnos/spool/mqueue && for wrk in *.wrk; do
  cat "${wrk%.wrk}.txt" "$wrk" >/dev/null && rm -f "${wrk%.wrk}.txt" "$wrk" || exit 1; done'
# Pegasus Mail reads the new mail and deletes it.
check client-takes-new-mail runuser -u john -- sh -c 'cd /srv/dos/PMAIL/MAIL/JOHN && for f in *.CNM; do
  cat "$f" >/dev/null && rm -f "$f" || exit 1; done'

# A crontab line without the umask (cron's 022): the counter that pmtoka replaces keeps its mode.
write_message UMASK1
cron_run dosmail "${pmtoka_line/umask 007; /}"
[ "$cron_status" -eq 0 ] || fail "the pmtoka line without umask ended with status $cron_status: $cron_mail"
check umask-022-then-mailer-counter runuser -u jnos -- sh -c 'printf 700 >/jnos/spool/mqueue/sequence.seq'

echo "-- a failing cron run still tells"
install -o john -g john -m 0644 /dev/null /srv/dos/PMAIL/GW/NORCPT.TXT
printf 'From: john\r\n\r\nno recipient\r\n' >/srv/dos/PMAIL/GW/NORCPT.TXT
cron_run dosmail "$pmtoka_line"
check cron-failure-status test "$cron_status" -ne 0
check cron-failure-is-mailed grep -q 'NORCPT.TXT' "$work/cron.mail"
check cron-failure-held test -f /srv/dos/PMAIL/GW.held/NORCPT.TXT
rm -f /srv/dos/PMAIL/GW/NORCPT.TXT /srv/dos/PMAIL/GW.held/NORCPT.TXT

echo "-- a run as root, then the service account's run"
deliver_mail ROOT1
write_message ROOT1
# By hand in a root shell, umask 022, in the log directory: not the way section 8 says, but the
# way an administrator tries it.
root_run() {
  local status=0
  (umask 022 && cd /var/log/ka9q-pmail-gateways && env KA9Q=/jnos/spool/mqueue GW=/srv/dos/PMAIL/GW \
    PMAIL=/srv/dos/PMAIL/MAIL PMTOKA_SETTLE=0 GATEWAY_SYSLOG_FILE="$syslog" setsid --wait "$@" \
    </dev/null >"$work/root.out" 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "$* as root ended with status $status: $(cat "$work/root.out")"
}
root_run /usr/bin/katopm john
root_run /usr/bin/pmtoka john "John Smith"
no_root_files() {
  local found
  found="$(find /jnos/spool/mqueue /jnos/spool/mail /srv/dos/PMAIL -user root)"
  [ -z "$found" ] || { ls -l $found >&2; return 1; }
}
check root-run-leaves-no-root-files no_root_files
# JNOS numbers its next job right after the root run.
check root-then-mailer-counter-at-once runuser -u jnos -- sh -c 'printf 800 >/jnos/spool/mqueue/sequence.seq'
deliver_mail AFTER1
write_message AFTER1
cron_run dosmail "$katopm_line"
check root-then-service-katopm test "$cron_status" -eq 0
cron_run dosmail "$pmtoka_line"
check root-then-service-pmtoka test "$cron_status" -eq 0
check root-then-mailer-counter runuser -u jnos -- sh -c 'printf 900 >/jnos/spool/mqueue/sequence.seq'

echo "-- the units of section 6"
for link in timers.target.wants/pmtoka@john.timer paths.target.wants/katopm@john.path \
  timers.target.wants/katopm@john.timer; do
  check "enabled-${link##*/}" test -e "/etc/systemd/system/$link"
done
dropin=/run/systemd/generator/katopm@.path.d/50-configuration.conf
configured="$(sed -n 's/^KA9Q=//p' /etc/default/ka9q-pmail-gateways)"
check path-watches-configured-mailbox grep -q -x -F "PathChanged=${configured%/*}/mail/%i.txt" "$dropin"
check path-watches-mailers-mailbox test "$(sed -n 's/^PathChanged=//p' "$dropin" | sed 's/%i/john/')" = \
  /jnos/spool/mail/john.txt
copies="$work/units"
mkdir -p "$copies"
for unit in pmtoka@.service pmtoka@.timer katopm@.service katopm@.path katopm@.timer; do
  cp -- "/usr/lib/systemd/system/$unit" "$copies/${unit/@/@john}"
done
verify_units() {
  local out
  out="$(cd "$copies" && SYSTEMD_UNIT_PATH="/etc/systemd/system:/run/systemd/generator:/usr/lib/systemd/system:" \
    systemd-analyze verify --man=no ./pmtoka@john.service ./pmtoka@john.timer ./katopm@john.service \
    ./katopm@john.path ./katopm@john.timer 2>&1)" || { echo "$out" >&2; return 1; }
  [ -z "$out" ] || { echo "$out" >&2; return 1; }
}
check units-verify-with-drop-ins verify_units
check on-failure-set grep -q -x 'OnFailure=gateway-failure-mail@%n.service' \
  /etc/systemd/system/pmtoka@.service.d/on-failure.conf

echo "-- nothing of the mailer's tree was opened but its queue and mail directories"
mailer_tree >"$work/mailer-after"
check mailer-tree-unchanged diff "$work/mailer-before" "$work/mailer-after"
check password-file-closed test "$(stat -c '%a %G' /jnos/ftpusers)" = "600 jnos"

echo "-- the guide's recipes passed"
