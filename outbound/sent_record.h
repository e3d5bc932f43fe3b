// What pmtoka has made durable in the queue and not yet deleted from the gateway directory, kept
// there as a small hidden file, `.pmtoka.progress`. A job's routing file gets its name, and its
// lock goes, only after the jobs of the batch are on disk and the record says so ("synced"): a run
// that ends early (a failed flush, a failed delete, a signal, a crash, a power cut) leaves its
// messages in the gateway directory, and the next run finishes the jobs that the record names
// after a "synced" line (their routing files named, their locks removed) and deletes their
// messages instead of queueing them again. Entries without a "synced" line after them were never
// handed over: their jobs are taken back and their messages sent again. Each entry names the
// message file and its identity, so a file replaced since is queued as new.
#pragma once

#include "common/run_state.h"
#include "platform/file_identity.h"
#include "platform/host.h"

#include <string>
#include <string_view>
#include <vector>

struct sent_entry {
    std::string name; // in the gateway directory
    file_identity identity;
    std::vector<long> jobs;
};

// The most a record may hold; a bigger one is not ours (a batch's entries are far less).
constexpr std::size_t sent_record_limit = 1 << 20;

// The entries of a record's text that a "synced" line follows, less those with a job taken back
// afterwards ("back <job>"). Lines that do not parse (cut short, damaged, numbers out of range)
// are passed over; `damaged` tells that some were.
std::vector<sent_entry> parse_sent_record(std::string_view text, bool& damaged);

enum class record_state {
    none,     // no record: nothing was left
    read,     // its entries are in `entries`
    ignored,  // not one of ours (another owner, not a file, too big): `problem` says why
    unusable, // cannot be read or replaced: the run must not go on without one
};
struct sent_record_found {
    record_state state = record_state::none;
    std::vector<sent_entry> entries;
    std::string problem;
};
// Reads the gateway directory's record, at most sent_record_limit bytes of it.
sent_record_found read_sent_record(const open_directory& gateway);

struct sent_record {
    host_file file;
    long long size = 0; // where the next line goes
    bool failed = false;
    outcome failure; // why it failed last, for the texts
};
// Starts the record anew, holding `carried` (entries of an earlier run still to be deleted) as
// synced. Whatever has the name is removed first, never opened or written through. False (the
// record's failure says why) when no record could be made.
bool start_sent_record(open_directory& gateway, sent_record& record, const std::string& boot,
                       const std::vector<sent_entry>& carried);
// Empties the record for the next batch (the last one's messages are deleted for good).
bool restart_sent_record(sent_record& record, const std::string& boot,
                         const std::vector<sent_entry>& carried);
// After the jobs of a batch were flushed, and before any of them gets its name: its entries (their
// lines, see append_sent_entry) and the "synced" line in one write, made durable. Only entries
// that a "synced" line follows count, and a job is the mailer's only once named, so nothing needs
// the entries sooner: a run that ends before this leaves jobs under their locks, which the next
// run takes back.
bool record_sent_batch(sent_record& record, std::string& entries);
// Appends the record's line for `entry` to `text`: a batch's lines are gathered one at a time.
void append_sent_entry(std::string& text, const sent_entry& entry);
// A job of a synced entry that could not be handed over after all: its message is sent again.
bool withdraw_sent_job(sent_record& record, long job);
// Once every message it names is deleted; the removal is flushed to the directory.
outcome remove_sent_record(open_directory& gateway, sent_record& record);
