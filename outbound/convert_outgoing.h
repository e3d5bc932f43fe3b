// Turns each outgoing message into KA9Q queue jobs, one for each host it goes to: n.txt, the
// message with its "From:" lines replaced by the local sender and a Message-ID, its "X-mailer:"
// lines tagged and its "Bcc:" fields left out; and n.wrk, the routing file naming the host, the
// sender and the host's recipients among the addresses of the "To:", "Cc:" and "Bcc:" fields.
#pragma once

#include "common/run_state.h"
#include "platform/host.h"

#include <cstddef>
#include <set>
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

// The outgoing messages of the gateway directory `dir`, in the order the directory yields them:
// its regular files, not hidden, with 8.3 names matching *.TXT. A run takes them a window at a
// time, so that its memory does not grow with their number: into `window` go at most `limit` of
// them, those named in `passed` left out; `total`, where asked for, is how many there are in all.
// False if the directory cannot be listed.
constexpr std::size_t outgoing_window = 1024;
bool list_outgoing(const std::string& dir, const std::set<std::string>& passed, std::size_t limit,
                   std::vector<std::string>& window, std::size_t* total);
// Whether `name` is one an outgoing message may have (see list_outgoing).
bool is_outgoing_name(const std::string& name);

// Converts the message files of the gateway directory into queue jobs in `queue_dir`: those of
// `window` (the start of its listing, which found `total` messages), then those of the windows
// listed after it, until `total` are taken.
// Each job stays under its lock, its routing file under a hidden name, until its batch is on disk
// and the record says so; then the routing files are named, the locks removed and the messages
// deleted. What an earlier run left is finished or taken back first. Returns 0 (also when some
// messages are still being written and wait for a later run); 21 when some message was left in
// the gateway directory; 20 when the jobs could not be flushed or handed over (the next run
// finishes them or sends their messages again); 128 + a signal's number when a stop signal ended
// the run between two messages. A job that cannot be written, or a record of queued messages
// that cannot be read or replaced, ends the run with status 20.
int convert_outgoing(run_state& state, open_directory& gateway, std::vector<std::string> window,
                     std::size_t total, const std::string& queue_dir);
