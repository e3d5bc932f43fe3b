/*
 * Keeps the number for the next numbered file in a small text file. open_sequence_file loads it
 * into state.sequence and leaves the stream open; save_sequence needs that same stream, writes the
 * number back and closes it. A counter that cannot be opened or read ends the run.
 */
#include "common/sequence_file.h"

#include "common/console_log.h"

std::string decimal_text(short value) {
    return std::to_string(static_cast<int>(value));
}

short next_sequence(short value) {
    return value == 32767 ? static_cast<short>(-32768) : static_cast<short>(value + 1);
}

std::string numbered_name(short number, std::string_view extension) {
    return decimal_text(number) + std::string(extension);
}

void open_sequence_file(run_state& state, const std::string& path, text_stream& counter) {
    if (open_text(counter, path, text_mode::update)) {
        short loaded = 0;
        if (read_decimal(counter, loaded))
            state.sequence = loaded;
        // A file without a number is no failure: state.sequence keeps the value it came in with.
        if (counter.failure == outcome_kind::ok)
            return;
    } else if (counter.failure == outcome_kind::missing) {
        // Only a missing file is created: one that exists but cannot be opened keeps its number.
        if (open_text(counter, path, text_mode::create_update)) {
            state.sequence = 1;
            return;
        }
    }
    report_line(state, state.program + ": Unable to open sequence file " + path);
    end_run(state, status_output_failed);
}

bool save_sequence(run_state& state, text_stream& counter) {
    // Cutting at the write position drops the old tail: 5 over "1000" would otherwise leave
    // "5000".
    bool ok =
        rewind_text(counter) && write_text(counter, decimal_text(state.sequence)) && truncate_here(counter);
    // close_text comes first so that a failed write still closes the stream.
    return close_text(counter) && ok;
}
