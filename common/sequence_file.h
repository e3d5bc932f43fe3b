// The sequence counter: a 16-bit number kept as decimal text in SEQUENCE.SEQ, giving every
// numbered file (N.TXT, N.WRK, N.CNM) its N.
#pragma once

#include "common/run_state.h"

#include <string>
#include <string_view>

// Radix 10, no leading zeros, a minus sign when negative: at most 6 characters.
std::string decimal_text(short value);
// The value after `value`, in 16-bit two's complement (32767 is followed by -32768).
short next_sequence(short value);
// "N" + extension, e.g. numbered_name(7, ".TXT") is "7.TXT".
std::string numbered_name(short number, std::string_view extension);

// Opens the counter file `path` (an existing file of any case is used; a missing one is created
// and numbering starts at 1) and loads `state.sequence`. A file without a number gives 0. Ends
// the run with status 20 when the file can be neither opened nor created.
void open_sequence_file(run_state& state, const std::string& path, text_stream& counter);
// Writes `state.sequence` back as the file's whole content and closes it; false on any failure.
bool save_sequence(run_state& state, text_stream& counter);
