// Arbitrary bytes as an outgoing message. The piece reader must cut them exactly as a reader that
// looks at one byte at a time would (for a read limit taken from the first byte), and the copy
// into a job's text must come out as the three line rules say: a "From:" piece replaced by the
// sender line and followed by a Message-ID line, the gateway tag at the end of every line that
// an "X-mailer:" piece begins or continues, everything else unchanged, and the recipient taken
// from the first "To:" piece. Any crash or sanitizer report is a finding.
#include "fuzz/fuzz_support.h"
#include "outbound/convert_outgoing.h"
#include "platform/text_stream.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t message_limit = 86; // the conversion's read limit
const std::string tag = "  Via Corvane Gateway software.";

void check(bool holds) {
    if (!holds)
        std::abort();
}

bool begins_with(const std::string& text, std::string_view start) {
    return text.compare(0, start.size(), start) == 0;
}

void check_piece_reader(const std::string& bytes, std::size_t limit) {
    text_stream in;
    adopt_text(in, memory_file(bytes), "message", text_mode::read);
    std::vector<std::string> read;
    std::vector<char> piece(limit);
    for (;;) {
        std::size_t length = read_piece(in, piece.data(), limit);
        if (length == 0)
            break;
        check(length < limit);
        read.emplace_back(piece.data(), length);
    }
    check(in.error == 0);
    check(read == pieces_of(text_data(bytes), limit));
    discard_text(in);
}

// The recipient rule as the gateway promises it: from index 14 of the line up to the first space
// or the line's end; refused when that is empty, has no "@" or nothing after it, or when a full
// piece without a line feed has no space after the address (the address has no end in it).
bool recipient_usable(const std::string& to_piece, std::string& recipient) {
    bool line_ends = !to_piece.empty() && to_piece.back() == '\n';
    std::string line = line_ends ? to_piece.substr(0, to_piece.size() - 1) : to_piece;
    if (line.size() <= 14)
        return false;
    std::string rest = line.substr(14);
    std::size_t space = rest.find(' ');
    if (space == std::string::npos && !line_ends && to_piece.size() == message_limit - 1)
        return false;
    recipient = rest.substr(0, space);
    std::size_t at = recipient.find('@');
    return at != std::string::npos && at + 1 < recipient.size();
}

void check_copy(const std::string& bytes) {
    run_state state;
    state.sender_address = "john@myhost";
    state.personal_name = "John Doe";
    state.host_name = "myhost";
    text_stream in;
    text_stream out;
    adopt_text(in, memory_file(bytes), "message", text_mode::read);
    int out_fd = memory_file("");
    adopt_text(out, out_fd, "job", text_mode::write);
    copy_result copied = copy_message(state, in, out, 42);
    check(!copied.read_failed && !copied.write_failed);
    check(flush_text(out));

    std::vector<std::string> pieces = pieces_of(text_data(bytes), message_limit);
    // The text without tags, and where each "X-mailer:" piece starts in it.
    std::string plain;
    std::vector<std::size_t> mailer_starts;
    const std::string* to_piece = nullptr;
    for (const std::string& piece : pieces) {
        if (begins_with(piece, "From:")) {
            plain += "From:         john@myhost  John Doe\nMessage-ID:   <42@myhost>\n";
            continue;
        }
        if (to_piece == nullptr && begins_with(piece, "To:"))
            to_piece = &piece;
        if (begins_with(piece, "X-mailer:"))
            mailer_starts.push_back(plain.size());
        plain += piece;
    }
    check(copied.to_seen == (to_piece != nullptr));
    std::string recipient;
    bool usable = to_piece != nullptr && recipient_usable(*to_piece, recipient);
    check(usable == (copied.recipient_check == recipient_status::usable));
    if (!usable)
        return; // refused: the job is taken back whatever its text holds
    check(copied.recipient == recipient);

    // One tag at the end of each line that an "X-mailer:" piece begins or continues.
    std::set<std::size_t> tagged_ends;
    for (std::size_t start : mailer_starts)
        tagged_ends.insert(plain.find('\n', start));
    std::string expected;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain[i] == '\n' && tagged_ends.count(i))
            expected += tag;
        expected += plain[i];
    }
    if (tagged_ends.count(std::string::npos))
        expected += tag + "\n";
    check(file_contents(out_fd) == stored_text(expected));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t limit = 2 + data[0] % 120;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    check_piece_reader(bytes, limit);
    check_copy(bytes);
    return 0;
}
