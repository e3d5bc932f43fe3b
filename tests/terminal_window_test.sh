#!/usr/bin/env bash
# The console window in a real pseudo-terminal, read back through tmux.
#
# Each case runs a program in its own tmux pane (a private tmux server; 80x25 unless the case says
# otherwise) whose screen was first filled with a known pattern, waits for the program's end (a marker file holding its exit
# status), and then reads the pane back: the text (capture-pane -p), the colours (capture-pane -p -e)
# and the cursor. The screen outside the console window must still show the pattern, in the
# terminal's default colours.
#
# Usage: bash terminal_window_test.sh <path of pmtoka> <path of katopm>
# TERMINAL_TEST_TIMEOUT (seconds, default 10) bounds each wait.
# Exit status 0 when every check passes; otherwise the failed check is printed and the status is 1.
set -u

if [[ $# -lt 2 ]]; then
    echo "usage: $0 <pmtoka> <katopm>" >&2
    exit 2
fi
pmtoka=$(realpath "$1")
katopm=$(realpath "$2")
timeout_seconds=${TERMINAL_TEST_TIMEOUT:-10} # for each wait: the program's end, a text, a screen

fail() {
    echo "FAIL: $*"
    exit 1
}

command -v tmux >/dev/null || fail "tmux is not installed (apt-get install tmux)"
[[ -x $pmtoka ]] || fail "no program at $1"
[[ -x $katopm ]] || fail "no program at $2"
# The programs' paths as shell words, for the command lines run in the panes.
pmtoka_word=$(printf '%q' "$pmtoka")
katopm_word=$(printf '%q' "$katopm")

work=$(mktemp -d "/tmp/terminal_window_test.XXXXXX") || fail "cannot make a temporary directory"
socket=$work/tmux.socket # a private server, its socket removed with the directory
unset TMUX
tmux_() { tmux -f /dev/null -S "$socket" "$@"; }
cleanup() {
    tmux_ kill-server >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

esc=$'\e'

# The pattern that fills the screen before a program runs: 25 rows of 79 characters, each row
# naming itself and each column shown by a digit (the 80th column stays empty).
pattern=()
for row in $(seq 1 25); do
    printf -v line 'line %02d ' "$row"
    line+=$(printf '%s' 0123456789{,,,,,,,})
    pattern[row]=${line:0:79}
done
{
    for row in $(seq 1 24); do printf '%s\n' "${pattern[row]}"; done
    printf '%s' "${pattern[25]}"
} >"$work/pattern"

# run_case NAME COMMAND [COLUMNS ROWS]: starts COMMAND (a shell command line, run in the throwaway
# directory $work/NAME) in a fresh pane (80x25 unless given) after the pattern; the pane stays open
# after the program ends. The program's standard output is the pane: that is where it draws.
run_case() {
    local name=$1 command=$2 columns=${3:-80} rows=${4:-25}
    mkdir -p "$work/$name"
    cat >"$work/$name.sh" <<EOF
cat '$work/pattern'
cd '$work/$name' || exit 1
$command
echo "rc=\$?" >'$work/$name.rc.tmp'
mv '$work/$name.rc.tmp' '$work/$name.rc'
exec sleep 600
EOF
    tmux_ new-session -d -s "$name" -x "$columns" -y "$rows" "bash '$work/$name.sh'" ||
        fail "$name: tmux cannot start a session"
}

# wait_until COMMAND...: polls COMMAND until it succeeds, at most timeout_seconds.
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

# wait_for_end NAME STATUS: waits for the program's end and checks its exit status.
wait_for_end() {
    local name=$1 status=$2
    wait_until status_written "$name" ||
        fail "$name: the program did not end within $timeout_seconds s; the pane shows:"$'\n'"$(pane_text "$name")"
    local rc
    rc=$(<"$work/$name.rc")
    [[ $rc == "rc=$status" ]] || fail "$name: exit status ${rc#rc=}, expected $status"
}

# The screen expected when the window (columns 10-75, rows 5-15) shows the texts in window_rows[5..15]
# over the pattern; a row given as '*' is not compared inside the window (the copyright line,
# whose wording is the programs' own), only outside it; no window_rows at all: no window. With
# `outside=blank` the window is expected on an empty screen instead: while a program runs, the
# terminal's own screen is kept behind the alternate screen, which starts empty.
declare -a window_rows
outside=pattern
outside_row() { [[ $outside == pattern ]] && printf '%s' "${pattern[$1]}"; }
expected_row() {
    local row=$1
    if ((row < 5 || row > 15 || ${#window_rows[@]} == 0)); then # no window_rows: no window
        outside_row "$row"
        return
    fi
    local text line
    printf -v text "%-66s" "${window_rows[row]-}"
    line="$(outside_row "$row")"
    printf -v line '%-79s' "$line"
    line="${line:0:9}${text:0:66}${line:75}"
    [[ $outside == pattern ]] || line=${line%"${line##*[! ]}"} # capture-pane drops trailing blanks
    printf '%s' "$line"
}

# screen_matches NAME: the pane's text equals the expected screen, row by row.
screen_matches() {
    local name=$1 row
    local -a shown
    mapfile -t shown < <(pane_text "$name")
    for row in $(seq 1 25); do
        local actual=${shown[row - 1]-}
        if [[ ${window_rows[row]-} == '*' ]]; then
            local around
            printf -v around '%-79s' "$(outside_row "$row")"
            [[ ${actual:0:9} == "${around:0:9}" && ${#actual} -gt 9 ]] || return 1
            [[ $outside == blank || ${actual:75} == "${around:75}" ]] || return 1
        elif [[ $actual != "$(expected_row "$row")" ]]; then
            return 1
        fi
    done
}

# check_screen NAME: waits (tmux reads the terminal's output on its own time) until the pane shows
# the expected screen; on a timeout prints the expected and the shown screen.
check_screen() {
    local name=$1
    wait_until screen_matches "$name" && return 0
    local row expected=""
    for row in $(seq 1 25); do
        if [[ ${window_rows[row]-} == '*' ]]; then
            local around
            printf -v around '%-79s' "$(outside_row "$row")"
            expected+="${around:0:9}<any text>${around:75}"$'\n'
        else
            expected+="$(expected_row "$row")"$'\n'
        fi
    done
    fail "$name: the screen is not as expected."$'\n'"Expected:"$'\n'"$expected""Shown:"$'\n'"$(pane_text "$name")"
}

# take_sgr TEXT: the SGR parameters at the start of TEXT, as ";p1;p2;...;" in sgr_params, and the
# text after them in sgr_rest.
take_sgr() {
    sgr_rest=$1
    sgr_params=";"
    while [[ $sgr_rest == "$esc["* ]]; do
        local sequence=${sgr_rest%%m*}
        [[ $sequence != "$sgr_rest" ]] || break
        sequence=${sequence#"$esc["}
        sgr_params+="${sequence:-0};"
        sgr_rest=${sgr_rest#*m}
    done
}

# check_window_colours NAME: every row of the window is blue (34) on green (42) from column 10 to
# 75 and in the default colours outside it; every row outside the window (every row, when there
# are no window_rows) has no colour at all.
check_window_colours() {
    local name=$1 row
    local -a coloured plain
    mapfile -t coloured < <(pane_colours "$name")
    mapfile -t plain < <(pane_text "$name")
    for row in $(seq 1 25); do
        local line=${coloured[row - 1]-} text=${plain[row - 1]-}
        if ((row < 5 || row > 15 || ${#window_rows[@]} == 0)); then
            [[ $line == "$text" ]] || fail "$name: row $row is not in the default colours: $(printf '%q' "$line")"
            continue
        fi
        local what="$name: row $row: $(printf '%q' "$line")"
        [[ $line == "${text:0:9}$esc"* ]] || fail "$what: columns 1-9 changed"
        take_sgr "${line:9}"
        [[ $sgr_params == *";34;"* ]] || fail "$what: no blue text (SGR 34) at column 10"
        [[ $sgr_params == *";42;"* ]] || fail "$what: no green background (SGR 42) at column 10"
        local inside=${sgr_rest:0:66}
        [[ $inside != *"$esc"* ]] || fail "$what: the colours change inside the window"
        [[ $inside == "${text:9:66}" ]] || fail "$what: the window's text differs from the plain capture"
        take_sgr "${sgr_rest:66}"
        [[ ($sgr_params == *";39;"* && $sgr_params == *";49;"*) || $sgr_params == *";0;"* ]] ||
            fail "$what: the colours are not reset at column 76"
        [[ $sgr_rest == "${text:75}" ]] || fail "$what: columns 76-80 changed"
    done
}

# check_cursor NAME COLUMN ROW (from 1)
check_cursor() {
    local name=$1 column=$2 row=$3 cursor
    cursor=$(pane_cursor "$name")
    [[ $cursor == "$((column - 1)),$((row - 1))" ]] ||
        fail "$name: the cursor is at column/row (from 0) $cursor, expected $((column - 1)),$((row - 1))"
}

# check_quiet NAME: with the window shown, the program wrote nothing to standard error.
check_quiet() {
    local name=$1
    [[ ! -s $work/$name/stderr ]] || fail "$name: output on standard error: $(<"$work/$name/stderr")"
}

# check_errors NAME TEXT: what the program wrote to standard error is TEXT and a line feed.
check_errors() {
    local name=$1 text=$2
    [[ $(<"$work/$name/stderr") == "$text" ]] ||
        fail "$name: standard error holds $(printf '%q' "$(<"$work/$name/stderr")"), expected $(printf '%q' "$text")"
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

# --- pmtoka without arguments: the banner, "needs user name." on the window's fourth row, status
# 15; the window stays over the terminal's screen and the cursor just behind the text.
run_case pmtoka_no_arguments "env -u KA9Q -u GW $pmtoka_word 2>stderr"
wait_for_end pmtoka_no_arguments 15
window_rows=()
window_rows[5]="Pegasus Mail to KA9Q Mail Gateway"
window_rows[6]="Copyright (c) 2026 Corvane Gateway software"
window_rows[7]="Version 1.1"
window_rows[8]="pmtoka: needs user name."
check_screen pmtoka_no_arguments
check_window_colours pmtoka_no_arguments
check_cursor pmtoka_no_arguments 34 8
check_quiet pmtoka_no_arguments
[[ ! -e $work/pmtoka_no_arguments/pmtoka.log ]] || fail "pmtoka_no_arguments: the run log was created"
tmux_ kill-session -t pmtoka_no_arguments

# --- katopm without arguments: the same, with its own title and text.
run_case katopm_no_arguments "env -u KA9Q -u PMAIL $katopm_word 2>stderr"
wait_for_end katopm_no_arguments 15
window_rows=()
window_rows[5]="KA9Q Mail to Pegasus Mail Gateway"
window_rows[6]="Copyright (c) 2026 Corvane Gateway software"
window_rows[7]="Version 1.1"
window_rows[8]="katopm: needs user name."
check_screen katopm_no_arguments
check_window_colours katopm_no_arguments
check_cursor katopm_no_arguments 34 8
check_quiet katopm_no_arguments
tmux_ kill-session -t katopm_no_arguments

# wait_for_key_wait NAME TEXT: waits until the pane shows TEXT, then checks that the program is
# still running (waiting for a key) half a second later.
wait_for_key_wait() {
    local name=$1 text=$2
    wait_until pane_shows "$name" "$text" ||
        fail "$name: \"$text\" not shown within $timeout_seconds s; the pane shows:"$'\n'"$(pane_text "$name")"
    sleep 0.5
    ! status_written "$name" || fail "$name: the program ended without waiting for a key ($(<"$work/$name.rc"))"
}

# --- katopm with KA9Q unset: the SPOOL text without line end, a key wait, status 16, the window
# stays with the cursor just behind the text.
run_case katopm_no_spool "env -u KA9Q PMAIL=PMAIL $katopm_word john 2>stderr"
wait_for_key_wait katopm_no_spool "katopm: Unable to find SPOOL tree."
tmux_ send-keys -t katopm_no_spool x
wait_for_end katopm_no_spool 16
window_rows[8]="katopm: Unable to find SPOOL tree."
check_screen katopm_no_spool
check_window_colours katopm_no_spool
check_cursor katopm_no_spool 44 8
check_quiet katopm_no_spool
tmux_ kill-session -t katopm_no_spool

# --- katopm without a mailbox: the text and a key wait in the window, then the screen as it was
# before the run (the pattern everywhere, the cursor where the pattern left it), status 17.
mkdir -p "$work/katopm_missing_mailbox/SPOOL/MQUEUE" "$work/katopm_missing_mailbox/SPOOL/MAIL" \
    "$work/katopm_missing_mailbox/PMAIL/john"
run_case katopm_missing_mailbox "KA9Q=SPOOL/MQUEUE PMAIL=PMAIL $katopm_word john 2>stderr"
wait_for_key_wait katopm_missing_mailbox "nothing to process"
window_rows[8]="katopm: File SPOOL/MAIL/john.TXT not found, nothing to process"
outside=blank
check_screen katopm_missing_mailbox
check_cursor katopm_missing_mailbox 10 9
outside=pattern
tmux_ send-keys -t katopm_missing_mailbox Enter
wait_for_end katopm_missing_mailbox 17
window_rows=()
check_screen katopm_missing_mailbox
check_window_colours katopm_missing_mailbox
check_cursor katopm_missing_mailbox 80 25
check_quiet katopm_missing_mailbox
tmux_ kill-session -t katopm_missing_mailbox

# --- katopm delivering one message: no key wait, the screen as it was before the run, status 0.
mkdir -p "$work/katopm_delivers/SPOOL/MQUEUE" "$work/katopm_delivers/SPOOL/MAIL" \
    "$work/katopm_delivers/PMAIL/john"
printf 'From someone@example.org\nSubject: test\n\nbody\n' >"$work/katopm_delivers/SPOOL/MAIL/john.TXT"
run_case katopm_delivers "KA9Q=SPOOL/MQUEUE PMAIL=PMAIL $katopm_word john 2>stderr"
wait_for_end katopm_delivers 0
check_screen katopm_delivers
check_window_colours katopm_delivers
check_cursor katopm_delivers 80 25
check_quiet katopm_delivers
[[ ! -e $work/katopm_delivers/SPOOL/MAIL/john.TXT ]] || fail "katopm_delivers: the mailbox was not delivered"
tmux_ kill-session -t katopm_delivers

# --- NO_COLOR: the same window, in the terminal's own colours.
run_case pmtoka_no_colour "env -u KA9Q -u GW NO_COLOR=1 $pmtoka_word 2>stderr"
wait_for_end pmtoka_no_colour 15
window_rows=()
window_rows[5]="Pegasus Mail to KA9Q Mail Gateway"
window_rows[6]="Copyright (c) 2026 Corvane Gateway software"
window_rows[7]="Version 1.1"
window_rows[8]="pmtoka: needs user name."
check_screen pmtoka_no_colour
check_no_colours pmtoka_no_colour
check_quiet pmtoka_no_colour
tmux_ kill-session -t pmtoka_no_colour

# --- No window where it cannot be shown: TERM=dumb, a terminal smaller than 80x25, standard
# output not the terminal. The screen stays as it was and the texts go to standard error.
window_rows=()
run_case pmtoka_dumb "env -u KA9Q -u GW TERM=dumb $pmtoka_word 2>stderr"
wait_for_end pmtoka_dumb 15
check_screen pmtoka_dumb
check_cursor pmtoka_dumb 80 25
check_errors pmtoka_dumb "pmtoka: needs user name."
tmux_ kill-session -t pmtoka_dumb

for size in "79 25" "80 24"; do
    name=pmtoka_small_${size/ /x}
    run_case "$name" "env -u KA9Q -u GW $pmtoka_word 2>stderr" $size
    wait_for_end "$name" 15
    ! pane_shows "$name" "Pegasus Mail to KA9Q" || fail "$name: the window was drawn on a $size terminal"
    check_errors "$name" "pmtoka: needs user name."
    tmux_ kill-session -t "$name"
done

run_case pmtoka_piped "env -u KA9Q -u GW $pmtoka_word 2>stderr >stdout"
wait_for_end pmtoka_piped 15
check_screen pmtoka_piped
[[ ! -s $work/pmtoka_piped/stdout ]] || fail "pmtoka_piped: output on standard output"
check_errors pmtoka_piped "pmtoka: needs user name."
tmux_ kill-session -t pmtoka_piped

# --- katopm without a mailbox and with standard input not a terminal: the window, but no key
# wait; the screen as before the run, status 17.
mkdir -p "$work/katopm_no_key/SPOOL/MQUEUE" "$work/katopm_no_key/SPOOL/MAIL" "$work/katopm_no_key/PMAIL/john"
run_case katopm_no_key "KA9Q=SPOOL/MQUEUE PMAIL=PMAIL $katopm_word john </dev/null 2>stderr"
wait_for_end katopm_no_key 17
check_screen katopm_no_key
check_cursor katopm_no_key 80 25
check_quiet katopm_no_key
tmux_ kill-session -t katopm_no_key

echo "PASS: terminal window"
