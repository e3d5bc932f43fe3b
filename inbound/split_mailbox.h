// Delivers a KA9Q mailbox into Pegasus Mail: the mailbox is first taken from the mailer (renamed,
// under the mailer's lock, to <user>.tkn in the MAIL directory, a name neither mailer opens), then
// split at every line that begins with "From " into numbered new-mail files N.CNM, copying every
// byte as read, and deleted once its mail is on the disk.
#pragma once

#include "common/run_state.h"

#include <cstddef>
#include <string>
#include <string_view>

bool is_separator_line(std::string_view piece);

// Where the first line after `from` in `bytes[0, size)` begins that may be a separator line: one
// that begins with 'F' or with a carriage return (which the mailer's text stream drops), or that
// begins at `size`, beyond what is read yet. `size` when there is none.
std::size_t next_line_to_check(const char* bytes, std::size_t from, std::size_t size);

// How far the split of one taken mailbox has come, kept as `.katopm.progress` in the user's
// directory, so that a run that ends early (a failure, a signal, a crash, a power cut) is resumed
// where it stopped: the messages before `next` are named, and those before `durable` are named on
// the disk. After a power cut (another boot) only `durable` counts.
//
// The file holds two copies of the record, written in turn through a shared mapping of the file
// (a store reaches the file at once and outlives a crash of the process): `serial` tells the
// newer. A copy's serial is stored last, so that a crash in the middle of a store leaves the
// other copy, the state before, as the newer whole one.
struct progress_record {
    // The taken file: what survives a remount (the file system's own id, the inode, the birth
    // time), its size and its first bytes.
    unsigned long long volume = 0;
    unsigned long long inode = 0;
    long long birth_ns = 0;
    long long size = 0;
    std::string head; // hex of the first bytes, at most 64 of them
    std::string boot; // the boot the record was written in
    long long next = 0;
    long long durable = 0;
    // The file being named (its number, and its hidden name or, for an unnamed file, its volume
    // and file id) and where the message after it begins: once the hidden name is gone, or the
    // number's new-mail file is that very file, the split has come that far, even if `next` was
    // not written again before the run ended. A hidden name tells it even once the client has read
    // and deleted the file; an unnamed file's number cannot, and its message is delivered again.
    bool pending = false;
    int pending_number = 0;
    long long pending_next = 0;
    std::string pending_temp; // empty: an unnamed file
    unsigned long long pending_volume = 0;
    unsigned long long pending_file = 0;
    unsigned long long serial = 0; // which store of the run this is
};

constexpr std::size_t progress_copy_size = 512;                      // one copy, one disk sector
constexpr std::size_t progress_record_size = 2 * progress_copy_size; // the file, always this size

// The lines of a copy that stay the same for a whole split (the taken file and the boot).
std::string progress_fixed_lines(const progress_record& record);
// One copy as stored: exactly `progress_copy_size` bytes, `fixed` being the record's fixed lines.
void format_progress_copy(const progress_record& record, const std::string& fixed, char* copy);
// The whole file: both copies of the record.
std::string progress_record_text(const progress_record& record);
// Reads a record file's text, the newer whole copy (or a record of the earlier one-copy kind);
// false when no copy is one whole, consistent record (any content is refused rather than
// trusted: truncated, oversized numbers, garbage).
bool parse_progress_record(std::string_view text, progress_record& record);

// The whole delivery of a run once its settings are known (`user_name`, `pmail_dir`,
// `mailbox_dir`, `mailbox_path`): a taken file left by an interrupted run is finished first, then
// the mailbox is taken and split. Ends the process itself on every way but the normal end (idle
// with 17, locked with 22, failures with 20 or 21, a stop signal with 128 + its number); returns
// 0, or 21 when a taken file could not be deleted, 20 when the counter could not be saved.
int deliver_mail(run_state& state);
