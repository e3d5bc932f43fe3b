// Turns each outgoing message into KA9Q queue jobs, one for each host it goes to: n.txt, the
// message with its "From:" lines replaced by the local sender and a Message-ID, its "X-mailer:"
// lines tagged and its "Bcc:" fields left out; and n.wrk, the routing file naming the host, the
// sender and the host's recipients among the addresses of the "To:", "Cc:" and "Bcc:" fields.
#pragma once

#include "common/run_state.h"
#include "platform/host.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

bool is_from_line(std::string_view piece);
bool is_to_line(std::string_view piece);
bool is_mailer_line(std::string_view piece);

// What a header line begins, for the line rules: a field that names recipients ("To:", "Cc:"),
// one that names recipients the others must not see ("Bcc:"), a "From:" line being rewritten, or
// any other.
enum class header_field { other, recipients, hidden_recipients, rewritten };
// The kind of field a header line (not a folded continuation) begins; names in any letter case.
header_field field_of(std::string_view line);

// What copying one message into its job's text found.
struct copy_result {
    bool read_failed = false;
    bool write_failed = false;
    std::string
        recipient_fields; // the header's "To:", "Cc:" and "Bcc:" fields as read, folded lines included
};
// Copies one message piece by piece from `in` into the text `out` of job `number`. The rules apply
// to pieces that begin a line: a "From:" line is replaced whole by the sender and a Message-ID, an
// "X-mailer:" line gets the gateway's tag at its end, and in the header block (up to the first
// empty line) "Bcc:" fields are left out. The first "To:" line of the header is logged as read.
copy_result copy_message(run_state& state, text_stream& in, text_stream& out, long number);

// Converts every listed message file of the gateway directory into queue jobs in `queue_dir`.
// Each job stays under its lock, its routing file under a hidden name, until its batch is on disk
// and the record says so; then the routing files are named, the locks removed and the messages
// deleted. What an earlier run left is finished or taken back first. Returns 0 (also when some
// messages are still being written and wait for a later run); 21 when some message was left in
// the gateway directory; 20 when the jobs could not be flushed or handed over (the next run
// finishes them or sends their messages again); 128 + a signal's number when a stop signal ended
// the run between two messages. A job that cannot be written, or a record of queued messages
// that cannot be read or replaced, ends the run with status 20.
int convert_outgoing(run_state& state, open_directory& gateway, std::vector<std::string> input_files,
                     const std::string& queue_dir);
