#!/usr/bin/env bash
# The performance round's figures in one run: katopm against git mailsplit (and git mailsplit
# followed by sync -f) on 50,000 messages, pmtoka against its floor on 10,000, both against a
# baseline build, side by side on a tmpfs and on a disk file system; then the growth table (1k to
# 100k messages and a crowded queue and user directory) with time and peak memory. Prints one
# Markdown report (also kept as $BENCH_TMPFS/work/results-goals/table.md). About 6 minutes even on
# a busy machine; see bench/README.md.
#
# Knobs (environment): BENCH_TMPFS (/dev/shm/gateway-bench); BENCH_DISK (a directory on a disk; as
# root by default an ext4 image of its own on a loop device, BENCH_DISK_IMAGE, BENCH_DISK_GIB);
# BENCH_BASELINE (the commit to compare with); BENCH_RUNS (rounds on tmpfs, 3); BENCH_DISK_RUNS
# (rounds on disk, 3) after BENCH_DISK_WARMUP uncounted ones (1); BENCH_GROWTH_RUNS (rounds of the
# growth table, 3); BENCH_COMPARE=0 (no side-by-side part); BENCH_GROWTH=0 (no growth table);
# BENCH_SIZES ("1000 5000 10000 50000 100000"); BENCH_CROWD (files or jobs already there, 100000).
set -euo pipefail
# A shared machine: everything here, builds included, runs at nice 10 at least.
if (($(nice) < 10)); then
    exec nice -n $((10 - $(nice))) "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Today's main, on which the round's baseline figures in RESULTS.md were taken.
baseline=${BENCH_BASELINE:-608bf1a15cfcd7a1db7752a7aa8a56817b512f3f}
sizes=(${BENCH_SIZES:-1000 5000 10000 50000 100000})
crowd=${BENCH_CROWD:-100000}
crowd_messages=10000
results=$work/results-goals
started=$SECONDS

require_tools git python3 cc cmake
if [[ $(stat -f -c %T "$(dirname "$tmpfs_root")") != tmpfs ]]; then
    echo "bench: $(dirname "$tmpfs_root") is not a tmpfs; set BENCH_TMPFS to a directory on one" >&2
    exit 2
fi

# The disk file system. As root, by default, an ext4 of its own in an image file on the disk, on a
# loop device with direct I/O: a flush there (syncfs, sync -f) waits for the runs' own data only,
# where on the machine's shared file system it waits for every other program's writes too (runs
# there swung from 4 s to 95 s). Otherwise, or with BENCH_DISK set, the directory as it is.
disk_note="the directory as it is"
loop_device=""
loop_image=${BENCH_DISK_IMAGE:-/var/tmp/gateway-bench.img}
release_disk() {
    if [[ -n $loop_device ]]; then
        umount "$disk_root" && losetup -d "$loop_device" && rm -f "$loop_image" && rmdir "$disk_root"
        loop_device=""
    fi
}
if [[ -z ${BENCH_DISK:-} && $(id -u) == 0 ]] && command -v losetup mkfs.ext4 >/dev/null 2>&1; then
    disk_root=/var/tmp/gateway-bench-ext4
    trap release_disk EXIT
    mkdir -p "$disk_root"
    # Left by a run that was killed.
    mountpoint -q "$disk_root" && umount "$disk_root"
    for device in $(losetup -n -O NAME -j "$loop_image" 2>/dev/null); do losetup -d "$device"; done
    rm -f "$loop_image"
    # Inodes for every run's files at once (the last run of each is kept for the checks); inode
    # tables and journal written now, not by the kernel in the background during the runs.
    if fallocate -l "${BENCH_DISK_GIB:-4}G" "$loop_image" &&
        mkfs.ext4 -q -N 800000 -E lazy_itable_init=0,lazy_journal_init=0 "$loop_image" &&
        loop_device=$(losetup --direct-io=on -f --show "$loop_image") && mount "$loop_device" "$disk_root"; then
        disk_note="a ${BENCH_DISK_GIB:-4} GiB image $loop_image on $(findmnt -n -o FSTYPE,SOURCE -T "$(dirname "$loop_image")" |
            awk 'NR == 1 {printf "%s on %s", $1, $2}'), on $loop_device with direct I/O"
    else
        [[ -n $loop_device ]] && losetup -d "$loop_device"
        loop_device=""
        rm -f "$loop_image"
        disk_root=/var/tmp/gateway-bench
        echo "bench: no loop device to be had; on $disk_root as it is" >&2
    fi
fi
mkdir -p "$disk_root"
if [[ $(stat -f -c %T "$disk_root") == tmpfs ]]; then
    echo "bench: $disk_root is a tmpfs; set BENCH_DISK to a directory on a disk" >&2
    exit 2
fi

# The gateways of commit $baseline, built from its tree (kept for later runs).
build_baseline() {
    local commit
    commit=$(git -C "$repo_dir" rev-parse --verify "$baseline^{commit}")
    local src=$work/baseline-$commit/src build=$work/baseline-$commit/build
    if [[ ! -x $build/katopm || ! -x $build/pmtoka ]]; then
        rm -rf "$src" && mkdir -p "$src"
        git -C "$repo_dir" archive "$commit" | tar -x -C "$src"
        cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$build" -j 4 --target katopm pmtoka >/dev/null
    fi
    base_katopm=$build/katopm
    base_pmtoka=$build/pmtoka
    baseline=$commit
}

# make_fixture KIND NAME ARGUMENTS...: the directory $inputs/NAME made by make_inputs.py.
make_fixture() {
    mkdir -p "$inputs"
    if [[ ! -d $inputs/$2 ]]; then
        rm -rf "$inputs/$2.part"
        python3 "$bench_dir/make_inputs.py" "$1" "$inputs/$2.part" "${@:3}"
        mv "$inputs/$2.part" "$inputs/$2"
    fi
}

# What a directory lives on: its file system's type and device.
file_system() {
    findmnt -n -o SOURCE,FSTYPE -T "$1" | awk 'NR == 1 {if ($1 == $2) printf "%s", $2; else printf "%s on %s", $2, $1}'
}

echo "bench: building (this tree and the baseline $baseline)" >&2
build_programs
build_baseline
echo "bench: generating inputs" >&2
make_mailbox mailbox-50000.txt 50000
make_outgoing outgoing-10000 10000
for n in "${sizes[@]}" "$crowd_messages"; do
    make_mailbox "mailbox-$n.txt" "$n"
    make_outgoing "outgoing-$n" "$n"
done
make_fixture queue "queue-$crowd" "$crowd"
make_fixture pmail "pmail-$crowd" USER "$crowd"
rm -rf "$results"
mkdir -p "$results"

commit="$(git -C "$repo_dir" rev-parse HEAD)"
[[ -n $(git -C "$repo_dir" status --porcelain -- . ':!bench') ]] && commit+=" with changes not committed"
mkdir -p "$tmpfs_root"
python3 - "$results/settings.json" <<EOF
import json, sys
json.dump({
    "results": "$results", "inputs": "$inputs", "peak_rss": "$peak_rss",
    "programs": {"katopm": "$katopm", "pmtoka": "$pmtoka", "base_katopm": "$base_katopm",
                 "base_pmtoka": "$base_pmtoka", "convert_floor": "$convert_floor"},
    "tmpfs": "$tmpfs_root", "disk": "$disk_root",
    "tmpfs_fs": "$tmpfs_root on $(file_system "$tmpfs_root")",
    "disk_fs": "$disk_root on $(file_system "$disk_root") ($disk_note)",
    "runs": ${BENCH_RUNS:-3}, "disk_runs": ${BENCH_DISK_RUNS:-3}, "growth_runs": ${BENCH_GROWTH_RUNS:-3},
    "disk_warmup": ${BENCH_DISK_WARMUP:-1},
    "compare": ${BENCH_COMPARE:-1} != 0, "growth": ${BENCH_GROWTH:-1} != 0,
    "sizes": [$(IFS=,; echo "${sizes[*]}")], "crowd": $crowd, "crowd_messages": $crowd_messages,
    "date": "$(date -u '+%Y-%m-%d %H:%M UTC')", "commit": "$commit", "baseline": "$baseline",
    "machine": "$(nproc) CPUs ($(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)), "
               "$(free -g | awk '/^Mem:/ {print $2}') GiB, Linux $(uname -r), $(git --version)",
}, open(sys.argv[1], "w"), indent=1)
EOF
python3 "$bench_dir/goals.py" "$results/settings.json"
rm -rf "$tmpfs_root/growth"
echo "bench: done in $((SECONDS - started)) s" >&2
