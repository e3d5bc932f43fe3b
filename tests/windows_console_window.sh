#!/usr/bin/env bash
# The console window of the Windows programs, run under Wine in a tmux pane and read back.
#
# Wine's console in a pane that is a terminal speaks the console API (WriteConsoleOutputW,
# ReadConsoleOutputW, ReadConsoleInputW, the control events) and shows the console's buffer on the
# terminal, so the pane shows what a Windows console would. Each case runs in its own pane of a
# private tmux server (80x25 unless it says otherwise). Where the screen before the run matters,
# the pane's console is first filled with a known pattern by Wine's cmd (`type`), in the same
# console as the program: the console's buffer then holds the pattern, which a restore must show
# again. A program's status is written by cmd (%errorlevel%) or, where a Ctrl-C would also end cmd,
# by the shell that runs wine.
#
# Usage: bash windows_console_window.sh <path of pmtoka.exe> <path of katopm.exe>
# WINEPREFIX is used when set (made first if it is not yet a prefix), as the Windows build's tests
# use build/windows/wine; otherwise a prefix of its own is made under the temporary directory, and
# its wine server ended at the end.
# WINE names the wine program (default: wine). TERMINAL_TEST_TIMEOUT (seconds, default 20) bounds
# each wait. Exit status 0 when every check passes; otherwise the failed check is printed, status 1.
set -u

if [[ $# -lt 2 ]]; then
    echo "usage: $0 <pmtoka.exe> <katopm.exe>" >&2
    exit 2
fi
pmtoka=$(realpath "$1")
katopm=$(realpath "$2")
timeout_seconds=${TERMINAL_TEST_TIMEOUT:-20}
wine=${WINE:-wine}

fail() {
    echo "FAIL: $*"
    exit 1
}

command -v tmux >/dev/null || fail "tmux is not installed"
command -v "$wine" >/dev/null || fail "$wine is not installed"
[[ -f $pmtoka ]] || fail "no program at $1"
[[ -f $katopm ]] || fail "no program at $2"

work=$(mktemp -d "/tmp/windows_console_window.XXXXXX") || fail "cannot make a temporary directory"
own_prefix=false
if [[ -z ${WINEPREFIX-} ]]; then
    export WINEPREFIX=$work/prefix
    own_prefix=true
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer in a headless prefix
unset DISPLAY WAYLAND_DISPLAY              # the console is the pane's, never a window of its own
socket=$work/tmux.socket
unset TMUX
tmux_() { tmux -f /dev/null -S "$socket" "$@"; }
cleanup() {
    tmux_ kill-server >/dev/null 2>&1
    if $own_prefix; then
        wineserver -k >/dev/null 2>&1
        rm -f "$WINEPREFIX.lock"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# The prefix is made once, with its output in a file (never a pipe), under the same lock as the
# build's test runner takes, so that tests started together never make it twice.
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
flock 9
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot --init >"$work/prefix.log" 2>&1 </dev/null || fail "wine cannot make a prefix: $(<"$work/prefix.log")"
    wineserver --wait
fi
flock -u 9
exec 9>&-
# One wine server for all the cases (a fresh one for each program costs seconds); it ends by
# itself a minute after the last program, or at the end when the prefix is this test's own.
wineserver -p60 >/dev/null 2>&1 </dev/null || true

esc=$'\e'

# The pattern: 25 rows of 79 characters naming their row, CR LF between them (cmd's `type` shows
# the file as it is; the last row has no line end, so nothing scrolls).
pattern=()
for row in $(seq 1 25); do
    printf -v line 'line %02d ' "$row"
    line+=$(printf '%s' 0123456789{,,,,,,,})
    pattern[row]=${line:0:79}
done
{
    for row in $(seq 1 24); do printf '%s\r\n' "${pattern[row]}"; done
    printf '%s' "${pattern[25]}"
} >"$work/pattern.txt"

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# run_in_cmd NAME PROGRAM ARGUMENTS [COLUMNS ROWS]: in a fresh pane, Wine's cmd shows the pattern,
# runs PROGRAM (standard error to the case's file stderr) in the case's directory and writes its
# status to NAME.rc. The environment comes from `case_env` (name=value words).
run_in_cmd() {
    local name=$1 program=$2 arguments=$3 columns=${4:-80} rows=${5:-25}
    mkdir -p "$work/$name"
    cp "$work/pattern.txt" "$work/$name/pattern.txt"
    cat >"$work/$name.sh" <<EOF
cd '$work/$name' || exit 1
env ${case_env[*]} '$wine' cmd /c "type pattern.txt & $(windows_path "$program") $arguments & call echo rc=%^errorlevel%>rc.tmp" 2>wine.log
tr -d '\r' <rc.tmp >'$work/$name.rc.tmp'
mv '$work/$name.rc.tmp' '$work/$name.rc'
exec sleep 600
EOF
    tmux_ new-session -d -s "$name" -x "$columns" -y "$rows" "bash '$work/$name.sh'" ||
        fail "$name: tmux cannot start a session"
}

# run_direct NAME PROGRAM ARGUMENTS: as run_in_cmd without cmd and without the pattern; the shell
# that runs wine writes the status.
run_direct() {
    local name=$1 program=$2 arguments=$3
    mkdir -p "$work/$name"
    cat >"$work/$name.sh" <<EOF
cd '$work/$name' || exit 1
env ${case_env[*]} '$wine' '$program' $arguments 2>stderr
echo "rc=\$?" >'$work/$name.rc.tmp'
mv '$work/$name.rc.tmp' '$work/$name.rc'
exec sleep 600
EOF
    tmux_ new-session -d -s "$name" -x 80 -y 25 "bash '$work/$name.sh'" ||
        fail "$name: tmux cannot start a session"
}

wait_until() {
    local tries=$((timeout_seconds * 10))
    until "$@"; do
        ((--tries > 0)) || return 1
        sleep 0.1
    done
}

pane_text() { tmux_ capture-pane -p -t "$1"; }
pane_colours() { tmux_ capture-pane -p -e -t "$1"; }
pane_cursor() { tmux_ display-message -p -t "$1" '#{cursor_x},#{cursor_y}'; }
pane_shows() { pane_text "$1" | grep -qF -- "$2"; }
status_written() { [[ -e $work/$1.rc ]]; }

wait_for_end() {
    local name=$1 status=$2
    wait_until status_written "$name" ||
        fail "$name: the program did not end within $timeout_seconds s; the pane shows:"$'\n'"$(pane_text "$name")"
    local rc
    rc=$(<"$work/$name.rc")
    [[ $rc == "rc=$status" ]] || fail "$name: exit status ${rc#rc=}, expected $status"
}

# wait_for_key_wait NAME TEXT: the pane shows TEXT and the program still runs half a second later.
wait_for_key_wait() {
    local name=$1 text=$2
    wait_until pane_shows "$name" "$text" ||
        fail "$name: \"$text\" not shown within $timeout_seconds s; the pane shows:"$'\n'"$(pane_text "$name")"
    sleep 0.5
    ! status_written "$name" || fail "$name: the program ended without waiting for a key ($(<"$work/$name.rc"))"
}

# The screen expected: the pattern, with the texts of window_rows[5..15] in columns 10-75 of rows
# 5-15 (a row given as '*' is any text: the copyright line is the programs' own); no window_rows:
# the pattern alone.
declare -a window_rows
expected_row() {
    local row=$1 text line=${pattern[$1]}
    if ((row < 5 || row > 15 || ${#window_rows[@]} == 0)); then
        printf '%s' "$line"
        return
    fi
    printf -v text "%-66s" "${window_rows[row]-}"
    printf '%s' "${line:0:9}${text:0:66}${line:75}"
}

screen_matches() {
    local name=$1 row
    local -a shown
    mapfile -t shown < <(pane_text "$name")
    for row in $(seq 1 25); do
        local actual=${shown[row - 1]-}
        if [[ ${window_rows[row]-} == '*' ]]; then
            [[ ${actual:0:9} == "${pattern[row]:0:9}" && ${actual:75} == "${pattern[row]:75}" ]] || return 1
        elif [[ $actual != "$(expected_row "$row")" ]]; then
            return 1
        fi
    done
}

check_screen() {
    local name=$1 row expected=""
    wait_until screen_matches "$name" && return 0
    for row in $(seq 1 25); do expected+="$(expected_row "$row")"$'\n'; done
    fail "$name: the screen is not as expected."$'\n'"Expected:"$'\n'"$expected""Shown:"$'\n'"$(pane_text "$name")"
}

# check_window_colours NAME: rows 5-15 are blue (34) on green (42) from column 10 to 75, in the
# default colours outside; the other rows have no colour.
check_window_colours() {
    local name=$1 row
    local -a coloured plain
    mapfile -t coloured < <(pane_colours "$name")
    mapfile -t plain < <(pane_text "$name")
    for row in $(seq 1 25); do
        local line=${coloured[row - 1]-} text=${plain[row - 1]-}
        if ((row < 5 || row > 15)); then
            [[ $line == "$text" ]] || fail "$name: row $row has colours: $(printf '%q' "$line")"
            continue
        fi
        local what="$name: row $row: $(printf '%q' "$line")"
        [[ $line == "${text:0:9}$esc["* ]] || fail "$what: no colours from column 10"
        local rest=${line:9} params=";"
        while [[ $rest == "$esc["*m* ]]; do
            local sequence=${rest%%m*}
            params+="${sequence#"$esc["};"
            rest=${rest#*m}
        done
        [[ $params == *";34;"* && $params == *";42;"* ]] || fail "$what: not blue on green at column 10"
        [[ ${rest:0:66} != *"$esc"* ]] || fail "$what: the colours change inside the window"
        [[ ${rest:0:66} == "${text:9:66}" ]] || fail "$what: the window's text differs from the plain capture"
        [[ ${rest:66} == "$esc["* && ${rest:66} != *"[34m"* && ${rest:66} != *"[42m"* ]] ||
            fail "$what: the colours go on past column 75"
    done
}

# check_no_colours NAME: nothing on the screen has a colour of its own.
check_no_colours() {
    local name=$1 row
    local -a coloured plain
    mapfile -t coloured < <(pane_colours "$name")
    mapfile -t plain < <(pane_text "$name")
    for row in $(seq 1 25); do
        [[ ${coloured[row - 1]-} == "${plain[row - 1]-}" ]] ||
            fail "$name: row $row has colours: $(printf '%q' "${coloured[row - 1]-}")"
    done
}

check_cursor() {
    local name=$1 column=$2 row=$3 cursor
    cursor=$(pane_cursor "$name")
    [[ $cursor == "$((column - 1)),$((row - 1))" ]] ||
        fail "$name: the cursor is at column/row (from 0) $cursor, expected $((column - 1)),$((row - 1))"
}

check_errors() {
    local name=$1 text=$2 shown
    shown=$(tr -d '\r' <"$work/$name/stderr")
    [[ $shown == "$text" ]] || fail "$name: standard error holds $(printf '%q' "$shown"), expected $(printf '%q' "$text")"
}

banner_rows() {
    window_rows=()
    window_rows[5]=$1
    window_rows[6]='*'
    window_rows[7]="Version 1.1"
}

# --- pmtoka without arguments: the banner's box in blue on green over the console's own screen,
# "needs user name." on its fourth row, the cursor just behind it, status 15, nothing on stderr.
case_env=(-u KA9Q -u GW)
run_in_cmd pmtoka_no_arguments "$pmtoka" "2>stderr"
wait_for_end pmtoka_no_arguments 15
banner_rows "Pegasus Mail to KA9Q Mail Gateway"
window_rows[8]="pmtoka: needs user name."
check_screen pmtoka_no_arguments
check_window_colours pmtoka_no_arguments
check_cursor pmtoka_no_arguments 34 8
check_errors pmtoka_no_arguments ""
tmux_ kill-session -t pmtoka_no_arguments

# --- NO_COLOR: the same box, in the console's own colours.
case_env=(-u KA9Q -u GW NO_COLOR=1)
run_in_cmd pmtoka_no_colour "$pmtoka" "2>stderr"
wait_for_end pmtoka_no_colour 15
check_screen pmtoka_no_colour
check_no_colours pmtoka_no_colour
tmux_ kill-session -t pmtoka_no_colour

# --- katopm without a mailbox: the text and a key wait; a key ends it, the console shows again
# what it showed before the run (the pattern), status 17.
mkdir -p "$work/katopm_missing_mailbox/SPOOL/MQUEUE" "$work/katopm_missing_mailbox/SPOOL/MAIL" \
    "$work/katopm_missing_mailbox/PMAIL/john"
case_env=('KA9Q=SPOOL\\MQUEUE' 'PMAIL=PMAIL')
run_in_cmd katopm_missing_mailbox "$katopm" "john 2>stderr"
wait_for_key_wait katopm_missing_mailbox "not found, nothing to process"
banner_rows "KA9Q Mail to Pegasus Mail Gateway"
check_window_colours katopm_missing_mailbox
tmux_ send-keys -t katopm_missing_mailbox x
wait_for_end katopm_missing_mailbox 17
window_rows=()
check_screen katopm_missing_mailbox
check_no_colours katopm_missing_mailbox
check_errors katopm_missing_mailbox ""
tmux_ kill-session -t katopm_missing_mailbox

# --- katopm delivering one message: no key wait, the console's own screen again, status 0.
mkdir -p "$work/katopm_delivers/SPOOL/MQUEUE" "$work/katopm_delivers/SPOOL/MAIL" "$work/katopm_delivers/PMAIL/john"
printf 'From someone@example.org\r\nSubject: test\r\n\r\nbody\r\n' >"$work/katopm_delivers/SPOOL/MAIL/john.txt"
case_env=('KA9Q=SPOOL\\MQUEUE' 'PMAIL=PMAIL')
run_in_cmd katopm_delivers "$katopm" "john 2>stderr"
wait_for_end katopm_delivers 0
window_rows=()
check_screen katopm_delivers
check_no_colours katopm_delivers
[[ ! -e $work/katopm_delivers/SPOOL/MAIL/john.txt ]] || fail "katopm_delivers: the mailbox was not delivered"
tmux_ kill-session -t katopm_delivers

# --- katopm waiting for a mailbox that the mailer holds (its lock john.lck): Ctrl-C ends the run at
# its next safe point with status 130 (128 + 2, as SIGINT on POSIX): the mailbox is not touched,
# nothing is delivered, the run log says so.
mkdir -p "$work/katopm_ctrl_c/SPOOL/MQUEUE" "$work/katopm_ctrl_c/SPOOL/MAIL" "$work/katopm_ctrl_c/PMAIL/john"
printf 'From someone@example.org\r\nSubject: test\r\n\r\nbody\r\n' >"$work/katopm_ctrl_c/SPOOL/MAIL/john.txt"
: >"$work/katopm_ctrl_c/SPOOL/MAIL/john.lck"
case_env=('KA9Q=SPOOL\\MQUEUE' 'PMAIL=PMAIL')
run_direct katopm_ctrl_c "$katopm" john
wait_until pane_shows katopm_ctrl_c "KA9Q Mail to Pegasus Mail Gateway" ||
    fail "katopm_ctrl_c: no window within $timeout_seconds s; the pane shows:"$'\n'"$(pane_text katopm_ctrl_c)"
sleep 1
! status_written katopm_ctrl_c || fail "katopm_ctrl_c: the run ended before the Ctrl-C ($(<"$work/katopm_ctrl_c.rc"))"
tmux_ send-keys -t katopm_ctrl_c C-c
wait_for_end katopm_ctrl_c 130
grep -q "Stopped by signal 2" "$work/katopm_ctrl_c/katopm.log" ||
    fail "katopm_ctrl_c: the run log does not say the stop: $(cat "$work/katopm_ctrl_c/katopm.log" 2>&1)"
cmp -s "$work/katopm_ctrl_c/SPOOL/MAIL/john.txt" - <<<$'From someone@example.org\r\nSubject: test\r\n\r\nbody\r' ||
    fail "katopm_ctrl_c: the mailbox changed"
find "$work/katopm_ctrl_c/PMAIL/john" -type f -iname "*.cnm" >"$work/left" # the directory's lock file stays
[[ ! -s $work/left ]] || fail "katopm_ctrl_c: something was delivered: $(<"$work/left")"
tmux_ kill-session -t katopm_ctrl_c

# --- No window where none can be shown: standard output a file, a console narrower than 80
# columns. The console keeps the pattern, the text goes to standard error.
case_env=(-u KA9Q -u GW)
run_in_cmd pmtoka_redirected "$pmtoka" ">stdout 2>stderr"
wait_for_end pmtoka_redirected 15
window_rows=()
check_screen pmtoka_redirected
[[ ! -s $work/pmtoka_redirected/stdout ]] || fail "pmtoka_redirected: output on standard output"
check_errors pmtoka_redirected "pmtoka: needs user name."
tmux_ kill-session -t pmtoka_redirected

run_in_cmd pmtoka_small "$pmtoka" "2>stderr" 79 25
wait_for_end pmtoka_small 15
! pane_shows pmtoka_small "Pegasus Mail to KA9Q" || fail "pmtoka_small: the window was drawn on a 79x25 console"
check_errors pmtoka_small "pmtoka: needs user name."
tmux_ kill-session -t pmtoka_small

echo "PASS: windows console window"
