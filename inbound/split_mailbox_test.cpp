#include "inbound/split_mailbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

struct separator_case {
    std::string_view piece;
    bool starts_message;
};

// Only the five characters "From " at the very start of a piece begin a message.
TEST(IsSeparatorLine, ExactlyFromAndSpaceAtTheStart) {
    const separator_case cases[] = {
        {"From john@host Mon Jan  1 00:00:00 1996\n", true},
        {"From \n", true},
        {"From ", true},    // a piece cut right after the space
        {"From x", true},   // a later piece of a long line, without line end
        {"From:\n", false}, // a header line, not a separator
        {"From: john@host\n", false},
        {"from john\n", false}, // case-sensitive
        {"FROM john\n", false},
        {" From john\n", false}, // nothing allowed before the F
        {">From john\n", false}, // the mailer's escaped body line
        {"From\n", false},       // the space is required
        {"From\tjohn\n", false},
        {"Fro", false},
        {"", false},
        {"From\0 x\n"sv, false}, // a NUL is a byte like any other, not the space
        {"\0From x\n"sv, false},
    };
    for (const separator_case& c : cases)
        EXPECT_EQ(is_separator_line(c.piece), c.starts_message) << "piece: " << c.piece;
}

// The line starts the split looks at are exactly those a line at a time would find: after a line
// feed, a line that begins with 'F' or a carriage return, or that begins at the end of what is
// read. Random bytes from a small alphabet, searched from every place, put each kind of line start
// at every position of a 16-byte block and at the end.
TEST(NextLineToCheck, FindsWhatALineAtATimeFinds) {
    auto one_at_a_time = [](const std::string& bytes, std::size_t from) {
        for (std::size_t at = from; at < bytes.size(); ++at) {
            if (bytes[at] != '\n')
                continue;
            if (at + 1 == bytes.size() || bytes[at + 1] == 'F' || bytes[at + 1] == '\r')
                return at + 1;
        }
        return bytes.size();
    };
    const char alphabet[] = {'\n', 'F', '\r', 'x', 'f', '\n', 'x', 'x'};
    unsigned seed = 12345;
    for (int round = 0; round < 300; ++round) {
        std::string bytes(static_cast<std::size_t>(round % 70), 'x');
        for (char& c : bytes) {
            seed = seed * 1103515245u + 12345u;
            c = alphabet[(seed >> 16) % sizeof alphabet];
        }
        for (std::size_t from = 0; from <= bytes.size(); ++from)
            ASSERT_EQ(next_line_to_check(bytes.data(), from, bytes.size()), one_at_a_time(bytes, from))
                << "round " << round << ", from " << from;
    }
    // Long stretches without a line start to look at, and one far into them.
    std::string plain(1000, 'x');
    for (std::size_t i = 0; i < plain.size(); i += 37)
        plain[i] = '\n';
    EXPECT_EQ(next_line_to_check(plain.data(), 0, plain.size()), plain.size());
    plain[741] = 'F';
    EXPECT_EQ(next_line_to_check(plain.data(), 0, plain.size()), 741u);
}

// `text` with every `from` replaced by `to`: in both copies of a record, since either whole copy
// is one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct refused_case {
    const char* name;
    std::string text;
};

void expect_refused(const std::vector<refused_case>& cases) {
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        progress_record parsed;
        EXPECT_FALSE(parse_progress_record(c.text, parsed));
    }
}

// The record's text: what is written reads back the same; anything else is refused whole.
TEST(ProgressRecord, ReadsBackWhatIsWrittenAndRefusesEverythingElse) {
    progress_record record;
    record.volume = 18446744073709551615ULL;
    record.inode = 12;
    record.birth_ns = 1797791625322689374;
    record.size = 900;
    record.head = "46726f6d20";
    record.boot = "0b1e7d5a-9a2e-4d2c";
    record.next = 300;
    record.durable = 100;
    record.pending = true;
    record.pending_number = -32768;
    record.pending_next = 400;
    record.pending_temp = ".katopm-77-3.tmp";
    record.serial = 41;
    const std::string text = progress_record_text(record);
    ASSERT_EQ(text.size(), progress_record_size);
    progress_record read;
    ASSERT_TRUE(parse_progress_record(text, read));
    EXPECT_EQ(progress_record_text(read), text);

    auto with = [&](const std::string& from, const std::string& to) { return replaced(text, from, to); };
    expect_refused({
        {"cut short", text.substr(0, 100)},
        {"empty", ""},
        {"another format", with("katopm progress 3", "katopm progress 1")},
        {"a volume beyond 64 bits", with("18446744073709551615", "18446744073709551616")},
        {"a huge offset", with("next 300", "next 99999999999999999999")},
        {"a sign", with("next 300", "next -300")},
        {"durable past next", with("durable 100", "durable 301")},
        {"next past the size", with("next 300", "next 901")},
        {"pending before next", with("pending -32768 400", "pending -32768 299")},
        {"a pending number beyond 16 bits", with("pending -32768", "pending -32769")},
        {"a pending file not ours", with(".katopm-77-3.tmp", "../../etc/passwd")},
        {"a line twice", with("durable 100\n", "durable 100\ndurable 100\n")},
        {"an unknown line", with("durable 100\n", "durable 100\nextra 1\n")},
        {"odd hex", with("head 46726f6d20", "head 46726f6d2")},
        {"a NUL byte", with("next 300", std::string("next 3\0\0", 8))},
        {"larger than a record", text + "x"},
        {"a serial not at its width", with("serial 00000000000000000041", "serial 41                  ")},
    });

    // An unnamed file being named: its volume and file id instead of a hidden name.
    record.pending_temp.clear();
    record.pending_volume = 18446744073709551615ULL;
    record.pending_file = 4711;
    const std::string unnamed = progress_record_text(record);
    ASSERT_NE(unnamed.find("\npending -32768 400 unnamed 18446744073709551615 4711\n"), std::string::npos);
    ASSERT_TRUE(parse_progress_record(unnamed, read));
    EXPECT_EQ(progress_record_text(read), unnamed);
    auto unnamed_with = [&](const std::string& from, const std::string& to) {
        return replaced(unnamed, from, to);
    };
    expect_refused({
        {"no file id", unnamed_with(" 4711\n", "\n")},
        {"a file id that is no number", unnamed_with(" 4711\n", " 47x1\n")},
        {"a volume beyond 64 bits", unnamed_with(" 18446744073709551615 4711", " 18446744073709551616 4711")},
        {"another word", unnamed_with(" unnamed ", " unnamer ")},
    });
}

// The file's two copies, stored in turn: the newer whole one counts. A store cut short by a crash
// leaves the copy it was storing torn; the other one, the state before, is then read.
TEST(ProgressRecord, NewerWholeCopyCountsAndATornOneFallsBackToTheOther) {
    progress_record record;
    record.size = 900;
    record.head = "46726f6d20";
    record.boot = std::string(1, 'b'); // not = "b": GCC 12 warns there of an overlap that cannot happen
    record.next = 300;
    record.durable = 100;
    record.serial = 6;
    const std::string fixed = progress_fixed_lines(record);
    // The first copy holds serial 6; the second an older state (serial 5), now being stored over
    // with serial 7.
    std::string file(progress_record_size, ' ');
    format_progress_copy(record, fixed, file.data());
    progress_record older = record;
    older.next = 200;
    older.serial = 5;
    format_progress_copy(older, fixed, file.data() + progress_copy_size);
    progress_record later = record;
    later.next = 400;
    later.pending = true;
    later.pending_number = 7;
    later.pending_next = 500;
    later.pending_temp = ".katopm-9-1.tmp";
    later.serial = 7;
    char newer[progress_copy_size];
    format_progress_copy(later, fixed, newer);

    auto next_read = [](const std::string& text) {
        progress_record read;
        return parse_progress_record(text, read) ? read.next : -1;
    };
    auto stored = [&](std::size_t bytes) { // the first `bytes` of the new second copy stored
        std::string text = file;
        std::memcpy(text.data() + progress_copy_size, newer, bytes);
        return text;
    };
    std::string first_newer = file; // serial 8 in the first copy, 7 in the second
    std::memcpy(first_newer.data() + progress_copy_size, newer, progress_copy_size);
    std::memcpy(first_newer.data() + progress_copy_size - 2, "8", 1);

    struct copy_case {
        const char* name;
        std::string text;
        long long next; // -1: refused
    } const cases[] = {
        {"the second copy stored whole", stored(progress_copy_size), 400},
        {"no store yet", file, 300},
        {"the second copy cut in its body", stored(200), 300},
        {"the body stored, not yet the serial", stored(progress_copy_size - 28), 300},
        {"the first copy newer", first_newer, 300},
        {"both copies torn", std::string(progress_record_size, '\0'), -1},
        {"the earlier kind, one copy of 512 bytes",
         "katopm progress 2\ntaken 0 0 0 900\nnext 250\ndurable 0\npending none\nhead \nboot b\n" +
             std::string(432, ' ') + "\n",
         250},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_read(c.text), c.next);
    }
}

} // namespace
