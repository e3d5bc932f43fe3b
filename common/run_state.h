// The per-run record of one gateway program: its settings, the open run log, the screen and the
// sequence counter. Each program's driver owns one for the whole run.
#pragma once

#include "platform/terminal.h"
#include "platform/text_screen.h"
#include "platform/text_stream.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// A lock file this run holds, and the open file that keeps the kernel's hold on it.
struct held_lock {
    std::string path;
    host_file file;
};
// A short list of what a run did, for its line in the system log: how many, and the first few.
struct noted_list {
    long count = 0;
    std::vector<std::string> first; // at most noted_list_shown entries
};
constexpr std::size_t noted_list_shown = 8;

struct run_state {
    std::string program; // "pmtoka" or "katopm": heads most texts and names the run log
    std::string title;   // the banner's title line

    std::string user_name;      // the first argument
    std::string personal_name;  // outbound: the second argument, or empty
    std::string sender_address; // outbound: user_name "@" host_name

    text_stream log; // the run log; not open when it could not be opened
    text_screen screen;
    terminal term;
    std::array<std::uint8_t, screen_memory_size> screen_save{};
    bool screen_restored = false;

    std::string spool_value;   // KA9Q
    std::string gateway_dir;   // outbound: GW
    std::string queue_dir;     // outbound: the spool tree's MQUEUE directory, ending in '/'
    std::string autoexec_path; // outbound
    std::string host_name;     // outbound
    std::string pmail_dir;     // inbound: PMAIL
    std::string mailbox_dir;   // inbound: the spool tree's MAIL directory, ending in '/'
    std::string mailbox_path;  // inbound: mailbox_dir + user_name + ".TXT"

    short sequence = 0; // the number the next numbered file gets

    std::vector<held_lock> held_locks; // removed on every way out

    // Where there is no window, the console texts go as lines to standard error. Until the run has
    // found work to do they are held, so that a run that ends idle says nothing there.
    bool work_found = false;
    bool idle = false;                   // the run ends with nothing to do (no message, no mailbox)
    std::vector<std::string> held_lines; // the first lines held
    std::deque<std::string> held_tail;   // the last ones, once held_lines is full
    long held_left_out = 0;              // the lines between the two, not kept
    std::string console_line;            // console text since the last line end
    std::string log_tail;                // run log text since the last console text
    std::string last_text;               // the last console or failure text, for the system log

    noted_list queued;    // outbound: "<message> as job <N>"
    noted_list delivered; // inbound: the new-mail files
    noted_list left;      // "<what>: <why>", left for a later run
};
