// Splits a KA9Q mailbox at every line that begins with "From " into numbered Pegasus Mail
// new-mail files N.CNM, copying every byte as read.
#pragma once

#include "common/run_state.h"

#include <string_view>

bool is_separator_line(std::string_view piece);

// Writes the messages of the open mailbox into the user's directory under the Pegasus Mail
// directory and then deletes the mailbox. A progress record beside the new-mail files says how
// far the split has come, so a run that stops early (a failure, a signal, no free number, a crash)
// is resumed after the messages it delivered, which stay delivered; such a run ends the process
// itself with its status (20, 21, or 128 + the signal's number). Returns the status of a run that
// went to the end: 0, or 21 when the mailbox could not be deleted, 20 when the counter could not
// be saved.
int split_mailbox(run_state& state, text_stream& mailbox, const std::string& mailbox_path);
