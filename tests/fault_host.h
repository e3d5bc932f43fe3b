// The fault layer of the test programs: a wrapper around the host calls (platform/host_io.h) that
// counts the file operations of the process and makes the planned one go wrong, and that can
// play a power cut, a file system without unnamed files, a new boot and an impatient clock.
// Linked into test programs only: the gateways themselves carry no fault hook.
#pragma once

#include <string>

// What happens at the planned operation (counted from 1 over the whole process):
//   fail         the operation fails with `error` (EIO when 0);
//   short_write  a write puts part of its data, then fails with ENOSPC (other operations: `fail`);
//   crash        the process dies there (SIGKILL): what it wrote stays, in the page cache;
//   term         SIGTERM is raised, and the operation goes on: the process's own handling decides;
//   power        the power goes there: every change not yet made durable is undone, then SIGKILL;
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

// Whether the fault is a power cut (of any of the three models).
bool is_power_cut(fault_kind kind);

struct fault_plan {
    long fail_at = 0; // 0: no fault planned
    fault_kind kind = fault_kind::fail;
    int error = 0;
    unsigned long long seed = 0;   // power_subset: which changes survive
    std::string rewrite_file = {}; // rewrite: the file written over, and the file whose bytes it gets
    std::string rewrite_with = {};
    // The file system makes no unnamed files (O_TMPFILE fails with EOPNOTSUPP, as on many network
    // and FAT file systems), so the named fallback is taken.
    bool no_unnamed_files = false;
    // Pauses return at once; their length is only added up (see paused_milliseconds).
    bool instant_pauses = false;
    // Files of this name belong to another account, mode 0600: opening one to read or write it
    // fails with EACCES (a path handle, O_PATH, is still had).
    std::string unreadable_name = {};
};

// Puts the fault layer in place over the real host calls with `plan` and counts from zero.
void set_fault_plan(const fault_plan& plan);
// Reads "K", "K:eio", "K:enospc", "K:short", "K:crash", "K:term", "K:power", "K:power-names",
// "K:power-subset:SEED" or "K:rewrite" (its files are set apart); false if malformed.
bool parse_fault_plan(const std::string& text, fault_plan& plan);

// File operations made since the plan was set (pauses, process and boot queries not counted).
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
// Set (to anything): read leases are refused (EACCES), as for another account's file.
constexpr const char* no_leases_variable = "GATEWAY_NO_LEASES";
