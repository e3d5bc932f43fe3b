# Shared by run.sh and instructions.sh: the tool check, the build of both gateways and of the
# helper programs, and the generated inputs. Sourced, not run.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$bench_dir")
tmpfs_root=${BENCH_TMPFS:-/dev/shm/gateway-bench}
disk_root=${BENCH_DISK:-/var/tmp/gateway-bench}
work=$tmpfs_root/work # build, helper programs, inputs and results (on tmpfs: quick to recreate)
# Inputs are generated once for each version of the generator.
inputs=$work/inputs-$(cksum <"$bench_dir/make_inputs.py" | cut -d' ' -f1)
# The gateways write one system log line a run: none of the benchmark's runs goes to the machine's
# log (an empty value turns the line off).
export GATEWAY_SYSLOG_FILE=

# Says what is missing and how to get it, then stops.
require_tools() {
    local missing=() tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    if ((${#missing[@]} > 0)); then
        local packages=()
        for tool in "${missing[@]}"; do
            case $tool in
            formail) packages+=(procmail) ;;
            cc) packages+=(gcc) ;;
            *) packages+=("$tool") ;;
            esac
        done
        echo "bench: missing ${missing[*]}; install with: apt-get install -y ${packages[*]}" >&2
        exit 2
    fi
}

# Builds katopm and pmtoka (optimised, as installed) and the helper programs into $work.
build_programs() {
    mkdir -p "$work/tools"
    cmake -S "$repo_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # At most 4 build jobs: the machine is shared with other builds.
    cmake --build "$work/build" -j 4 --target katopm pmtoka >/dev/null
    katopm=$work/build/katopm
    pmtoka=$work/build/pmtoka
    local program
    for program in split_floor convert_floor peak_rss; do
        cc -O2 -g -Wall -Wextra -o "$work/tools/$program" "$bench_dir/$program.c"
    done
    # Static where the C library allows it: formail starts it once for every message.
    cc -O2 -static -o "$work/tools/formail_sink" "$bench_dir/formail_sink.c" 2>/dev/null ||
        cc -O2 -o "$work/tools/formail_sink" "$bench_dir/formail_sink.c"
    split_floor=$work/tools/split_floor
    convert_floor=$work/tools/convert_floor
    peak_rss=$work/tools/peak_rss
    formail_sink=$work/tools/formail_sink
}

# make_mailbox NAME MESSAGES [MEAN]: the file $inputs/NAME.
make_mailbox() {
    mkdir -p "$inputs"
    if [[ ! -f $inputs/$1 ]]; then
        python3 "$bench_dir/make_inputs.py" mailbox "$inputs/$1.part" "${@:2}"
        mv "$inputs/$1.part" "$inputs/$1"
    fi
}

# make_outgoing NAME MESSAGES: the directory $inputs/NAME.
make_outgoing() {
    mkdir -p "$inputs"
    if [[ ! -d $inputs/$1 ]]; then
        rm -rf "$inputs/$1.part"
        python3 "$bench_dir/make_inputs.py" outgoing "$inputs/$1.part" "$2"
        mv "$inputs/$1.part" "$inputs/$1"
    fi
}
