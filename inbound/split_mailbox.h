// Splits a KA9Q mailbox at every piece that begins with "From " into numbered Pegasus Mail
// new-mail files N.CNM, copying every byte as read.
#pragma once

#include "common/run_state.h"

#include <string_view>

bool is_separator_line(std::string_view piece);

// Writes every message of the open mailbox into the user's directory under the Pegasus Mail
// directory, all of them or none: any failure removes what this run published and ends the run
// with status 20, the mailbox untouched. Returns false when the counter could not be saved.
bool split_mailbox(run_state& state, text_stream& mailbox);
