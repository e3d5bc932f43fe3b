// The fault layer of the test programs: a host (platform/host.h) put in front of the built-in one
// that counts the intents of the process that touch a file and makes the planned one go wrong,
// and that can play a power cut, a file system without unnamed files, a new boot and an impatient
// clock. It reaches the machine only through the host it wraps, so the same plans run on every
// host the gateways are built for. Linked into test programs only: the gateways themselves carry
// no fault hook.
#pragma once

#include <csignal>
#include <string>

// What happens at the planned operation (an intent that touches a file, counted from 1 over the
// whole process):
//   fail         the intent fails as `error` says (EIO, the default: failed; ENOSPC: no_space;
//                EACCES: denied);
//   short_write  a write puts half of its data, then fails with no_space (other intents: `fail`);
//   crash        the process dies there (SIGKILL): what it wrote stays, in the host's cache;
//   term         a stop is requested (SIGTERM; on Windows the console's Ctrl-Break, numbered
//                stop_request_number), and the intent goes on: the process's own handling decides;
//   power        the power goes there: every change not yet made durable is undone, then SIGKILL.
//                A file's data is durable once the file is flushed (a small file put in place by
//                replace_small_file at once), or its file system is; a name change (create_new,
//                publish, move, remove, the rename of replace_small_file) once its directory is
//                made durable (a move: both its directories), or its file system is flushed;
//   power_names  the power goes, on a file system that keeps every name change but no file data
//                not yet flushed (ext4 data=writeback, XFS, NTFS): each file changed since its last
//                flush comes back as it was then, or at its new length with NUL bytes past what
//                was durable (which of the two, per file, follows from the plan, so both are seen);
//   power_subset the power goes and each change not yet durable (each name change, each file's
//                new content) independently survives or is undone, drawn from `seed`;
//   rewrite      another program writes the file `rewrite_file` over in place with the bytes of
//                `rewrite_with` (a client of another account saving a message again: no read
//                lease can be had), and the operation goes on; `rewrite_with` + ".done" is
//                made when the file was still there to be written, + ".seen" when the gateway
//                identified it after that.
enum class fault_kind { fail, short_write, crash, term, power, power_names, power_subset, rewrite };

// The number a planned stop request arrives as, and a stopped run ends with 128 + it.
#ifdef _WIN32
constexpr int stop_request_number = SIGBREAK; // Ctrl-Break's number in the Windows C runtime
#else
constexpr int stop_request_number = SIGTERM;
#endif

// Whether the fault is a power cut (of any of the three models).
bool is_power_cut(fault_kind kind);

struct fault_plan {
    long fail_at = 0; // 0: no fault planned
    fault_kind kind = fault_kind::fail;
    int error = 0;
    unsigned long long seed = 0;   // power_subset: which changes survive
    std::string rewrite_file = {}; // rewrite: the file written over, and the file whose bytes it gets
    std::string rewrite_with = {};
    // The file system makes no unnamed files (as many network and FAT file systems, and Windows):
    // begin_file makes the hidden temporary that the host falls back to there.
    bool no_unnamed_files = false;
    // Pauses return at once; their length is only added up (see paused_milliseconds).
    bool instant_pauses = false;
    // Files of this name belong to another account, mode 0600: opening one to read or write it,
    // or looking at it in its directory, is denied (its entry is still seen).
    std::string unreadable_name = {};
};

// Puts the fault layer in place over the real host calls with `plan` and counts from zero.
void set_fault_plan(const fault_plan& plan);
// Reads "K", "K:eio", "K:enospc", "K:short", "K:crash", "K:term", "K:power", "K:power-names",
// "K:power-subset:SEED" or "K:rewrite" (its files are set apart); false if malformed.
bool parse_fault_plan(const std::string& text, fault_plan& plan);

// Intents made since the plan was set that touch a file (pauses, process, boot and clock queries
// not counted).
long host_op_count();
// The length of all pauses asked for since the plan was set.
long paused_milliseconds();

// Plays the power cut now, as planned at operation K (used at the end of a run planned to lose
// power after its last operation). Does not return.
[[noreturn]] void cut_power();

// The boot id that the fault layer reports: the value of GATEWAY_BOOT_ID when that is set.
constexpr const char* boot_id_variable = "GATEWAY_BOOT_ID";
// The boot time (seconds since the epoch) that it reports: the value of GATEWAY_BOOT_TIME.
constexpr const char* boot_time_variable = "GATEWAY_BOOT_TIME";
// Set (to anything): no read lease can be had (read_share::no_writer fails), as for another
// account's file.
constexpr const char* no_leases_variable = "GATEWAY_NO_LEASES";
