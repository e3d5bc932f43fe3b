#!/usr/bin/env bash
# Benchmarks both gateways, each against a floor program that does the same file operations and
# flushes with plain system calls, and katopm also against git mailsplit, formail -s and Python's
# mailbox module; on tmpfs and on the ordinary disk. Prints one table (also kept as
# $BENCH_TMPFS/work/results/table.md). Under five minutes; see bench/README.md.
#
# Knobs (environment): BENCH_TMPFS (/dev/shm/gateway-bench), BENCH_DISK (/var/tmp/gateway-bench),
# BENCH_RUNS (timed runs a figure on tmpfs, 5), BENCH_DISK_RUNS (on disk, 3), BENCH_SLOW_RUNS
# (Python on tmpfs, 3), BENCH_FORMAIL_RUNS (1: a run takes over 30 s), BENCH_FORMAIL_DISK=1 (run
# formail on disk too), BENCH_GIGABYTE=0 (skip the 1 GB memory run), BENCH_INSTRUCTIONS=0 (skip
# the callgrind counts).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

runs=${BENCH_RUNS:-3}
disk_runs=${BENCH_DISK_RUNS:-3}
slow_runs=${BENCH_SLOW_RUNS:-3}
formail_runs=${BENCH_FORMAIL_RUNS:-1}
results=$work/results
started=$SECONDS

require_tools hyperfine formail git python3 cc cmake
if [[ $(stat -f -c %T "$(dirname "$tmpfs_root")") != tmpfs ]]; then
    echo "bench: $(dirname "$tmpfs_root") is not a tmpfs; set BENCH_TMPFS to a directory on one" >&2
    exit 2
fi
mkdir -p "$disk_root"
if [[ $(stat -f -c %T "$disk_root") == tmpfs ]]; then
    echo "bench: $disk_root is a tmpfs; set BENCH_DISK to a directory on a disk" >&2
    exit 2
fi

echo "bench: building"
build_programs
echo "bench: generating inputs"
make_mailbox mailbox.txt 50000
make_outgoing outgoing 10000
rm -rf "$results"
mkdir -p "$results"

# case_run FS NAME RUNS PREPARE COMMAND: the median of RUNS runs, each after PREPARE; the peak
# resident memory of the last run is kept too.
case_run() {
    hyperfine --style none --runs "$3" --prepare "$4" --export-json "$results/$1-$2.json" \
        "$(measured "$2" "$5")" >/dev/null
    [[ $1 == tmpfs ]] && peak_of "$2"
    python3 -c 'import json, sys; print("  %-8s %-14s %7.3f s" % (sys.argv[2], sys.argv[3], json.load(open(sys.argv[1]))["results"][0]["median"]))' \
        "$results/$1-$2.json" "$1" "$2"
}

# rss_run NAME PREPARE DIR INPUT COMMAND...: the peak resident memory of one run of COMMAND in DIR
# with INPUT as its standard input. No shell comes between: a shell's own memory would count.
rss_run() {
    local name=$1 prepare=$2 dir=$3 input=$4
    shift 4
    bash -c "$prepare"
    if ! (cd "$dir" && PEAK_RSS_FILE= "$peak_rss" "$@" <"$input" >/dev/null 2>"$results/rss.err"); then
        echo "bench: $name failed:" >&2
        cat "$results/rss.err" >&2
        exit 1
    fi
    grep '^peak_rss_kib' "$results/rss.err" | cut -d' ' -f2 >"$results/rss-$name.txt"
}

# measured NAME COMMAND: COMMAND run under peak_rss, which leaves the peak of each run in a file.
measured() {
    local name=$1 command=$2
    # The command is a line of the form "cd DIR && [VAR=VALUE...] PROGRAM ARGS", or PROGRAM ARGS.
    local prefix="" rest=$command
    if [[ $command == "cd "*" && "* ]]; then
        prefix="${command%% && *} && "
        rest=${command#* && }
    fi
    echo "${prefix}PEAK_RSS_FILE=$results/peak-$name.txt $peak_rss env $rest"
}

# peak_of NAME: the peak resident memory (KiB) of the last measured run of NAME.
peak_of() { cut -d' ' -f2 "$results/peak-$1.txt" >"$results/rss-$1.txt"; }

count_files() { find "$1" -maxdepth 1 -type f | wc -l; }

# bench_on FS ROOT: every program of the table on the file system of ROOT.
bench_on() {
    local fs=$1 d=$2/run runs=$runs slow_runs=$slow_runs
    if [[ $fs == disk ]]; then
        runs=$disk_runs
        slow_runs=$((disk_runs > 2 ? 2 : disk_runs)) # Python: 6 s a run on disk
    fi
    rm -rf "$d"
    mkdir -p "$d"
    cp "$inputs/mailbox.txt" "$d/mailbox.txt"
    cp -r "$inputs/outgoing" "$d/outgoing"
    sync -f "$d"
    echo "bench: $fs ($d)"
    local sync_it="sync -f $d"

    local p_katopm="rm -rf $d/k && mkdir -p $d/k/C/SPOOL/MAIL $d/k/PMAIL/USER && cp $d/mailbox.txt $d/k/C/SPOOL/MAIL/USER.TXT && $sync_it"
    local c_katopm="cd $d/k && KA9Q=C/SPOOL/MQUEUE PMAIL=PMAIL $katopm USER"
    local p_floor="rm -rf $d/f && mkdir -p $d/f/out && cp $d/mailbox.txt $d/f/mailbox.txt && $sync_it"
    local c_floor="$split_floor $d/f/mailbox.txt $d/f/out $d/f/SEQUENCE.SEQ"
    local p_git="rm -rf $d/g && mkdir -p $d/g && $sync_it"
    local c_git="git mailsplit -o$d/g $d/mailbox.txt"
    local p_formail="rm -rf $d/m && mkdir -p $d/m && $sync_it"
    local c_formail="cd $d/m && formail -s $formail_sink <$d/mailbox.txt"
    local p_python="rm -rf $d/y && mkdir -p $d/y && $sync_it"
    local c_python="python3 $bench_dir/py_split.py $d/mailbox.txt $d/y"
    local p_pmtoka="rm -rf $d/p && mkdir -p $d/p/C/SPOOL/MQUEUE && cp -r $d/outgoing $d/p/GW && echo 'hostname pc.example.net' >$d/p/C/autoexec.net && $sync_it"
    local c_pmtoka="cd $d/p && GW=GW KA9Q=C/SPOOL/MQUEUE $pmtoka john 'John Smith'"
    local p_convert="rm -rf $d/c && mkdir -p $d/c/queue && cp -r $d/outgoing $d/c/gw && $sync_it"
    local c_convert="$convert_floor $d/c/gw $d/c/queue john@pc.example.net pc.example.net 'John Smith'"

    case_run "$fs" katopm "$runs" "$p_katopm" "$c_katopm"
    case_run "$fs" split_floor "$runs" "$p_floor" "$c_floor"
    case_run "$fs" git_mailsplit "$runs" "$p_git" "$c_git"
    case_run "$fs" python_mailbox "$slow_runs" "$p_python" "$c_python"
    # formail starts a process for every message: over 30 s a run, on any file system.
    if [[ $fs == tmpfs || ${BENCH_FORMAIL_DISK:-0} != 0 ]]; then
        case_run "$fs" formail "$formail_runs" "$p_formail" "$c_formail"
    fi
    case_run "$fs" pmtoka "$runs" "$p_pmtoka" "$c_pmtoka"
    case_run "$fs" convert_floor "$runs" "$p_convert" "$c_convert"

    # The floors must write what the gateways write, or they are no floor.
    if ! diff -r "$d/k/PMAIL/USER" "$d/f/out" >/dev/null || ! cmp -s "$d/k/PMAIL/SEQUENCE.SEQ" "$d/f/SEQUENCE.SEQ"; then
        echo "bench: split_floor and katopm wrote different files" >&2
        exit 1
    fi
    # The jobs, their names (lower case) and the mailer's counter sequence.seq.
    if ! diff -r "$d/p/C/SPOOL/MQUEUE" "$d/c/queue" >/dev/null; then
        echo "bench: convert_floor and pmtoka wrote different files" >&2
        exit 1
    fi
    {
        echo "katopm $(count_files "$d/k/PMAIL/USER")"
        echo "split_floor $(count_files "$d/f/out")"
        echo "git_mailsplit $(count_files "$d/g")"
        echo "python_mailbox $(count_files "$d/y")"
        [[ -d $d/m ]] && echo "formail $(count_files "$d/m")"
        echo "pmtoka $(($(count_files "$d/p/C/SPOOL/MQUEUE") - 1))"
        echo "convert_floor $(($(count_files "$d/c/queue") - 1))"
    } >"$results/files-$fs.txt"

    rm -rf "$d"
}

bench_on tmpfs "$tmpfs_root"
bench_on disk "$disk_root"

# Peak memory against mailbox size: it must not grow with the mailbox. At most 65,536 files fit
# the 16-bit numbering, so the 1 GB mailbox has fewer, larger messages.
echo "bench: peak memory against mailbox size"
make_mailbox mailbox-1m.txt 250
make_mailbox mailbox-100m.txt 25000
sizes=(1m 100m)
if [[ ${BENCH_GIGABYTE:-1} != 0 ]]; then
    make_mailbox mailbox-1g.txt 50000 20000
    sizes+=(1g)
fi
d=$tmpfs_root/run
for size in "${sizes[@]}"; do
    rss_run "katopm-$size" \
        "rm -rf $d && mkdir -p $d/C/SPOOL/MAIL $d/PMAIL/USER && cp $inputs/mailbox-$size.txt $d/C/SPOOL/MAIL/USER.TXT" \
        "$d" /dev/null env KA9Q=C/SPOOL/MQUEUE PMAIL=PMAIL "$katopm" USER
    stat -c %s "$inputs/mailbox-$size.txt" >"$results/bytes-katopm-$size.txt"
    count_files "$d/PMAIL/USER" >"$results/files-katopm-$size.txt"
done
make_outgoing outgoing-200 200
rss_run pmtoka-200 \
    "rm -rf $d && mkdir -p $d/C/SPOOL/MQUEUE && cp -r $inputs/outgoing-200 $d/GW && echo 'hostname pc.example.net' >$d/C/autoexec.net" \
    "$d" /dev/null env GW=GW KA9Q=C/SPOOL/MQUEUE "$pmtoka" john "John Smith"
rm -rf "$d"

if [[ ${BENCH_INSTRUCTIONS:-1} != 0 ]] && command -v valgrind >/dev/null 2>&1; then
    echo "bench: instruction counts"
    "$bench_dir/instructions.sh" >"$results/instructions.txt"
else
    echo "(valgrind not installed or BENCH_INSTRUCTIONS=0: no instruction counts)" >"$results/instructions.txt"
fi

python3 "$bench_dir/report.py" "$results" "$runs" "$disk_runs" "$slow_runs" "$formail_runs" | tee "$results/table.md"
echo "bench: done in $((SECONDS - started)) s"
