// Arbitrary bytes as an outgoing message. The piece reader must cut them exactly as a reader that
// looks at one byte at a time would (for a read limit taken from the first byte), and the copy
// into a job's text must come out as the line rules say, worked out from whole lines: rules apply
// at line starts only, a "From:" line is replaced whole, "Bcc:" fields are left out of the header,
// the gateway tag ends every "X-mailer:" line, and the recipient fields are handed on as read.
// Any crash or sanitizer report is a finding.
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
    adopt_text(in, host_file(memory_file(bytes)), "message", text_mode::read);
    std::vector<std::string> read;
    std::vector<char> piece(limit);
    for (;;) {
        std::size_t length = read_piece(in, piece.data(), limit);
        if (length == 0)
            break;
        check(length < limit);
        read.emplace_back(piece.data(), length);
    }
    check(!has_failed(in));
    check(read == pieces_of(text_data(bytes), limit));
    discard_text(in);
}

// The kind of header field a line begins, as a reader of whole lines sees it: the name before the
// first colon (read from the line's first piece, where the gateway looks), white space before the
// colon allowed, compared without regard to case.
std::string field_name(const std::string& line) {
    std::string head = line.substr(0, message_limit - 1);
    std::size_t colon = head.find(':');
    if (colon == std::string::npos)
        return {};
    std::string name = head.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

// The copy as the rules promise it, worked out line by line rather than piece by piece: a line
// that begins "From:" becomes the sender and a Message-ID (in the header, with its folded lines);
// a "Bcc:" field of the header goes with its folded lines; a line that begins "X-mailer:" gets the
// tag before its line feed (or, last in the file without one, the tag and a line feed).
void check_copy(const std::string& bytes) {
    run_state state;
    state.sender_address = "john@myhost";
    state.personal_name = "John Doe";
    state.host_name = "myhost";
    text_stream in;
    text_stream out;
    adopt_text(in, host_file(memory_file(bytes)), "message", text_mode::read);
    int out_fd = memory_file("");
    adopt_text(out, host_file(out_fd), "job", text_mode::write);
    copy_result copied = copy_message(state, in, out, 42);
    check(!copied.read_failed && !copied.write_failed);
    check(flush_text(out));

    std::vector<std::string> lines;
    std::string text = text_data(bytes);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::string expected;
    std::string recipient_fields;
    bool in_header = true;
    std::string field; // the field that a folded line continues
    bool field_dropped = false;
    for (const std::string& line : lines) {
        if (in_header && line == "\n")
            in_header = false;
        bool folded = in_header && (line[0] == ' ' || line[0] == '\t');
        if (in_header && !folded) {
            field = field_name(line);
            field_dropped = field == "bcc";
        }
        if (in_header && (field == "to" || field == "cc" || field == "bcc"))
            recipient_fields += line;
        if (begins_with(line, "From:")) {
            expected += "From:         john@myhost  John Doe\nMessage-ID:   <42@myhost>\n";
            if (in_header) {
                field_dropped = true;
                field = "from";
            }
            continue;
        }
        if (in_header && field_dropped)
            continue;
        if (begins_with(line, "X-mailer:"))
            expected +=
                line.back() == '\n' ? line.substr(0, line.size() - 1) + tag + "\n" : line + tag + "\n";
        else
            expected += line;
    }
    check(copied.recipient_fields == recipient_fields);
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
