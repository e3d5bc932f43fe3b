// What pmtoka has handed to the mailer and not yet deleted from the gateway directory, kept there
// as a small hidden file: a run that ends early (a failed flush, a failed delete, a signal, a
// crash, a power cut) leaves its messages in the gateway directory, and the next run deletes those
// whose jobs were handed over instead of queueing them again. Each entry names the message file
// and its identity, so a file replaced since is queued as new; an entry is written before its jobs'
// locks are released, so a job still under a lock of ours was never handed over. Entries are
// written without a flush each; those after the last "synced" line count only until the machine
// boots again (a power cut may have lost their jobs).
#pragma once

#include "common/run_state.h"
#include "platform/file_identity.h"
#include "platform/publish_file.h"
#include "platform/unique_fd.h"

#include <string>
#include <vector>

struct sent_entry {
    std::string name; // in the gateway directory
    file_identity identity;
    std::vector<long> jobs;
};

// The entries of the gateway directory's record that count under the boot `boot`.
std::vector<sent_entry> read_sent_record(const open_directory& gateway, const std::string& boot);

struct sent_record {
    unique_fd fd;
    bool failed = false; // said once: the run goes on, the record only spares the next run doubles
};
// Starts the record anew (at the first hand-over of a run).
bool start_sent_record(open_directory& gateway, sent_record& record, const std::string& boot);
bool append_sent(sent_record& record, const sent_entry& entry);
// After the jobs of the entries so far were flushed: they count after any boot.
bool mark_sent_synced(sent_record& record);
// Once every message it names is deleted.
bool remove_sent_record(open_directory& gateway, sent_record& record);
