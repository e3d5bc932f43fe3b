// Turns each outgoing message into a KA9Q queue job: N.TXT, the message with its "From:" lines
// replaced by the local sender and a Message-ID, its "X-mailer:" lines tagged; and N.WRK, the
// routing file naming the destination host, the sender and the recipient of its first "To:" line.
#pragma once

#include "common/run_state.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

bool is_from_line(std::string_view piece);
bool is_to_line(std::string_view piece);
bool is_mailer_line(std::string_view piece);

enum class recipient_status { usable, empty, no_host, no_end };
// The recipient of a "To:" piece: from index 14 up to the first space or the end of the piece
// (the line feed not included). A piece of `full_length` bytes without a line feed and without a
// space after the address leaves the address without an end (`no_end`).
recipient_status capture_recipient(std::string_view piece, std::size_t full_length, std::string& recipient);

// What copying one message into its job's text found.
struct copy_result {
    bool read_failed = false;
    bool write_failed = false;
    bool to_seen = false;
    recipient_status recipient_check = recipient_status::empty;
    std::string recipient;
};
// Copies one message piece by piece from `in` into the text `out` of job `number`, with the three
// line rules. Stops at the first "To:" piece when that piece refuses the message.
copy_result copy_message(run_state& state, text_stream& in, text_stream& out, long number);

// Converts every listed message file of `input_dir` into a queue job in `queue_dir` and deletes it
// once its job is safely written. Returns 0, or 21 when some message was left in the gateway
// directory; a job that cannot be written ends the run with status 20.
int convert_outgoing(run_state& state, const std::string& input_dir,
                     const std::vector<std::string>& input_files, const std::string& queue_dir);
