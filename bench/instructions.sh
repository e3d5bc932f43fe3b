#!/usr/bin/env bash
# Instructions executed (valgrind's callgrind, user space only, start-up included) per input byte:
# katopm splitting a 1 MB mailbox, pmtoka converting 200 messages, and each one's floor on the
# same input. A stable figure to compare commits on a noisy machine, where times wander.
#
#   bench/instructions.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

require_tools valgrind python3 cc cmake
build_programs
make_mailbox mailbox-1m.txt 250
make_outgoing outgoing-200 200

d=$tmpfs_root/instructions
out=$d/callgrind.out

# count NAME INPUT_BYTES DIR COMMAND...: one line of the table.
count() {
    local name=$1 bytes=$2 dir=$3
    shift 3
    (cd "$dir" && valgrind --tool=callgrind --callgrind-out-file="$out" "$@" </dev/null >/dev/null 2>"$d/valgrind.err") || {
        cat "$d/valgrind.err" >&2
        exit 1
    }
    local total
    total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out")
    printf "| %-13s | %11d | %12d | %8.1f |\n" "$name" "$bytes" "$total" "$(python3 -c "print($total / $bytes)")"
}

mailbox=$inputs/mailbox-1m.txt
mailbox_bytes=$(stat -c %s "$mailbox")
outgoing_bytes=$(cat "$inputs/outgoing-200"/* | wc -c)

echo "| program       | input bytes | instructions | per byte |"
echo "|---------------|------------:|-------------:|---------:|"
rm -rf "$d" && mkdir -p "$d/C/SPOOL/MAIL" "$d/PMAIL/USER" && cp "$mailbox" "$d/C/SPOOL/MAIL/USER.TXT"
KA9Q=C/SPOOL/MQUEUE PMAIL=PMAIL count katopm "$mailbox_bytes" "$d" "$katopm" USER
rm -rf "$d" && mkdir -p "$d/out" && cp "$mailbox" "$d/mailbox.txt"
count split_floor "$mailbox_bytes" "$d" "$split_floor" "$d/mailbox.txt" "$d/out" "$d/SEQUENCE.SEQ"
rm -rf "$d" && mkdir -p "$d/C/SPOOL/MQUEUE" && cp -r "$inputs/outgoing-200" "$d/GW" &&
    echo 'hostname pc.example.net' >"$d/C/autoexec.net"
GW=GW KA9Q=C/SPOOL/MQUEUE count pmtoka "$outgoing_bytes" "$d" "$pmtoka" john "John Smith"
rm -rf "$d" && mkdir -p "$d/queue" && cp -r "$inputs/outgoing-200" "$d/gw"
count convert_floor "$outgoing_bytes" "$d" "$convert_floor" "$d/gw" "$d/queue" john@pc.example.net pc.example.net \
    "John Smith"
rm -rf "$d"
