/*
 * Runs the text stream against real files in a scratch directory: reading cases lay down exact
 * bytes and compare the pieces handed out, writing cases compare the raw bytes left behind.
 * Failure cases bring the stream up to the step under test and set a fault plan just before it, so
 * that no earlier step meets the fault. They then check the kind of failure the stream recorded.
 */
#include "platform/text_stream.h"

#include "tests/fault_host.h"
#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A fresh directory per test; the fault plan is cleared again whatever the test did.
class TextStream : public ::testing::Test {
  protected:
    tree_fixture tree; // a fresh directory for each test, removed afterwards
    // Must stay below tree: members are initialised in order of declaration, and this copies
    // tree.root.
    std::string dir = tree.root;

    // Runs before the members are destroyed, so tree removes its directory with no fault plan in
    // force.
    void TearDown() override { set_fault_plan(fault_plan{}); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const {
        // Binary mode keeps line ends untranslated, and the destructor closes the file before put
        // returns, so a stream opened next sees all of it.
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string bytes_of(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
};

// Every piece that read_piece delivers with `limit`, until the end of the data.
std::vector<std::string> pieces_of(text_stream& stream, std::size_t limit) {
    std::vector<std::string> pieces;
    std::vector<char> piece(limit + 8, '#');
    for (;;) {
        std::size_t length = read_piece(stream, piece.data(), limit);
        // Zero means the end of the data or a failed read; has_failed tells them apart, as
        // pieces_of_file does.
        if (length == 0)
            break;
        pieces.emplace_back(piece.data(), length);
    }
    return pieces;
}

std::vector<std::string> pieces_of_file(const std::string& path, std::size_t limit) {
    text_stream stream;
    EXPECT_TRUE(open_text(stream, path, text_mode::read));
    std::vector<std::string> pieces = pieces_of(stream, limit);
    EXPECT_FALSE(has_failed(stream));
    return pieces;
}

using pieces = std::vector<std::string>;

TEST_F(TextStream, ReadingDropsEveryCarriageReturn) {
    // Lone and doubled carriage returns go as well as those of CR LF pairs, so e and f join up.
    // The last piece, g, has no line feed because the data ends there.
    put("a", "ab\r\ncd\r\r\ne\rf\n\rg");
    EXPECT_EQ(pieces_of_file(path("a"), 86), (pieces{"ab\n", "cd\n", "ef\n", "g"}));
}

TEST_F(TextStream, CtrlZEndsTheData) {
    // The escape stops at 1a because o is no hexadecimal digit. The text before the mark still
    // comes out, as the unfinished line tw; the third line is not reached.
    put("a", "one\r\ntw\x1ao\r\nthree\r\n");
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::read));
    EXPECT_EQ(pieces_of(stream, 86), (pieces{"one\n", "tw"}));
    char piece[86];
    EXPECT_EQ(read_piece(stream, piece, sizeof piece), 0u) << "the data stays ended";

    put("b", "\x1ahostname pc1\n");
    EXPECT_TRUE(pieces_of_file(path("b"), 86).empty());
}

TEST_F(TextStream, NulBytesAreData) {
    // The explicit count of 7 carries the NULs; without it the string would end after a.
    put("a", std::string("a\0b\r\n\0\n", 7));
    EXPECT_EQ(pieces_of_file(path("a"), 86), (pieces{std::string("a\0b\n", 4), std::string("\0\n", 2)}));
}

TEST_F(TextStream, PiecesKeepTheLimitAndTheirLineFeed) {
    const std::string x84(84, 'x');
    const std::string y85(85, 'y');
    const std::string z200(200, 'z');
    // With limit 86 a piece holds at most 85 characters, line feed included. So 84 and a line feed
    // fit together, 85 fill a piece and leave the line feed as a piece of its own, and 200 come
    // out as 85, 85 and 30 plus the line feed.
    put("a", x84 + "\n" + y85 + "\r\n" + z200 + "\r\n" + "end");
    EXPECT_EQ(pieces_of_file(path("a"), 86),
              (pieces{x84 + "\n", y85, "\n", std::string(85, 'z'), std::string(85, 'z'),
                      std::string(30, 'z') + "\n", "end"}));

    // Carriage returns are dropped before the limit counts: 84 characters and CR LF still fit.
    put("b", x84 + "\r\n");
    EXPECT_EQ(pieces_of_file(path("b"), 86), (pieces{x84 + "\n"}));

    // The host-name reads: at most 83 characters.
    put("c", std::string(90, 'h') + "\n");
    EXPECT_EQ(pieces_of_file(path("c"), 84), (pieces{std::string(83, 'h'), std::string(7, 'h') + "\n"}));
}

TEST_F(TextStream, LargeFileReadsBackWhole) {
    // Lines of many lengths across the read-ahead's boundaries, CR LF and bare line feeds mixed,
    // a CR at every position relative to a boundary.
    std::string on_disk;
    std::string expected;
    for (int line = 0; on_disk.size() < 300000; ++line) {
        std::string text(static_cast<std::size_t>(line % 190), static_cast<char>('a' + line % 26));
        on_disk += text + (line % 3 == 0 ? "\n" : "\r\n");
        expected += text + "\n";
    }
    put("a", on_disk);
    std::string joined;
    for (const std::string& piece : pieces_of_file(path("a"), 86)) {
        // Joining hides where the pieces were cut, so the limit and the place of the line feed are
        // checked piece by piece; ASSERT stops at the first bad one.
        ASSERT_LE(piece.size(), 85u);
        ASSERT_EQ(piece.find('\r'), std::string::npos);
        ASSERT_TRUE(piece.find('\n') == std::string::npos || piece.find('\n') == piece.size() - 1);
        ASSERT_TRUE(piece.size() == 85 || piece.back() == '\n') << "a piece stops early only at a line end";
        joined += piece;
    }
    EXPECT_EQ(joined, expected);
}

TEST_F(TextStream, WritingStoresLineFeedsAsCrLf) {
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::write));
    EXPECT_TRUE(write_text(stream, "a\nb\n\n"));
    EXPECT_TRUE(write_text(stream, std::string("\0c", 2)));
    EXPECT_TRUE(close_text(stream));
    // Ten bytes: a, CR LF, b, two CR LF pairs, NUL, c. Adjacent line feeds are each expanded, and
    // the NUL passes through unchanged.
    EXPECT_EQ(bytes_of("a"), std::string("a\r\nb\r\n\r\n\0c", 10));

    // "wt" truncates an existing file.
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::write));
    EXPECT_TRUE(write_text(stream, "z"));
    EXPECT_TRUE(close_text(stream));
    EXPECT_EQ(bytes_of("a"), "z");
}

TEST_F(TextStream, OpenModes) {
    text_stream stream;
    EXPECT_FALSE(open_text(stream, path("missing"), text_mode::read));
    EXPECT_EQ(stream.failure.kind, outcome_kind::missing);
    EXPECT_FALSE(is_open(stream));

    EXPECT_FALSE(open_text(stream, path("missing"), text_mode::update));
    EXPECT_EQ(stream.failure.kind, outcome_kind::missing);
    EXPECT_FALSE(exists("missing")) << "\"rt+\" creates nothing";

    // The same stream has just failed twice; that it now opens and writes shows that open_text
    // drops the old failure.
    ASSERT_TRUE(open_text(stream, path("new"), text_mode::create_update));
    EXPECT_TRUE(write_text(stream, "5"));
    ASSERT_TRUE(rewind_text(stream));
    short value = 0;
    EXPECT_TRUE(read_decimal(stream, value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(close_text(stream));
    EXPECT_EQ(bytes_of("new"), "5");

    put("log", "old\r\n");
    ASSERT_TRUE(open_text(stream, path("log"), text_mode::append));
    EXPECT_TRUE(write_text(stream, "new\n"));
    EXPECT_TRUE(close_text(stream));
    ASSERT_TRUE(open_text(stream, path("log2"), text_mode::append));
    EXPECT_TRUE(write_text(stream, "first\n"));
    EXPECT_TRUE(close_text(stream));
    EXPECT_EQ(bytes_of("log"), "old\r\nnew\r\n");
    EXPECT_EQ(bytes_of("log2"), "first\r\n");
}

TEST_F(TextStream, DirectoryCannotBeOpened) {
    std::filesystem::create_directory(path("sub"));
    for (text_mode mode : {text_mode::read, text_mode::update, text_mode::write, text_mode::append}) {
        text_stream stream;
        EXPECT_FALSE(open_text(stream, path("sub"), mode)) << static_cast<int>(mode);
        EXPECT_TRUE(has_failed(stream));
        EXPECT_FALSE(is_open(stream));
    }
}

TEST_F(TextStream, ReadDecimalLikePercentD) {
    struct decimal_case {
        std::string text;
        bool found;
        short value;
    };
    // Numbers out of range keep their low 16 bits: 32768 becomes -32768, and 70000 becomes 70000 -
    // 65536 = 4464. A sign counts only with a digit directly behind it. The Ctrl-Z case is split
    // into two literals because the 5 would otherwise join the hexadecimal escape.
    const decimal_case cases[] = {
        {"41", true, 41},
        {"  \t\r\n\v\f41", true, 41},
        {"-7", true, -7},
        {"+12", true, 12},
        {"0007", true, 7},
        {"7\r\n", true, 7},
        {"12abc", true, 12},
        {"32767", true, 32767},
        {"-32768", true, -32768},
        {"32768", true, -32768},
        {"-32769", true, 32767},
        {"70000", true, 4464},
        {"123456789012345678901234567890", true, 2770}, // the number modulo 65536
        {"", false, 0},
        {"   \r\n", false, 0},
        {"abc", false, 0},
        {"-", false, 0},
        {"- 5", false, 0},
        {"\x1a"
         "5",
         false, 0},
    };
    for (const decimal_case& c : cases) {
        put("n", c.text);
        text_stream stream;
        ASSERT_TRUE(open_text(stream, path("n"), text_mode::read));
        // No expected value in the table is 99, so it shows whether a failed read left the
        // variable alone.
        short value = 99;
        EXPECT_EQ(read_decimal(stream, value), c.found) << '"' << c.text << '"';
        EXPECT_EQ(value, c.found ? c.value : short{99}) << '"' << c.text << '"';
    }
}

TEST_F(TextStream, ReadDecimalLeavesTheRestUnread) {
    put("n", "  12abc\n");
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("n"), text_mode::read));
    short value = 0;
    ASSERT_TRUE(read_decimal(stream, value));
    // Reading stops at the first character that is not a digit and leaves it in the stream, so the
    // line goes on with abc.
    EXPECT_EQ(pieces_of(stream, 86), (pieces{"abc\n"}));

    put("m", "x1\n");
    ASSERT_TRUE(open_text(stream, path("m"), text_mode::read));
    EXPECT_FALSE(read_decimal(stream, value));
    EXPECT_EQ(pieces_of(stream, 86), (pieces{"x1\n"}));
}

TEST_F(TextStream, RewriteLeavesExactlyTheNewText) {
    for (const std::string& before :
         {std::string("1000"), std::string("7\r\n"), std::string("  99 junk\r\n")}) {
        put("n", before);
        text_stream stream;
        ASSERT_TRUE(open_text(stream, path("n"), text_mode::update));
        short value = 0;
        EXPECT_TRUE(read_decimal(stream, value));
        EXPECT_TRUE(rewind_text(stream));
        EXPECT_TRUE(write_text(stream, "5"));
        // The cut falls at the stream's position, one byte in. Without it the old tail would stay
        // behind the new text: 1000 would turn into 5000.
        EXPECT_TRUE(truncate_here(stream));
        EXPECT_TRUE(close_text(stream));
        EXPECT_EQ(bytes_of("n"), "5") << "before: " << before;
    }
}

// Reading after writing on one stream goes on in the file after what was written; the output
// not yet sent is never handed back as data.
TEST_F(TextStream, ReadAfterWriteReadsTheFileNotTheOutput) {
    put("n", "12345\n");
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("n"), text_mode::update));
    EXPECT_TRUE(write_text(stream, "ab"));
    // The two bytes written replace 1 and 2 in place, so reading goes on at offset 2 with 345.
    EXPECT_EQ(pieces_of(stream, 86), pieces{"345\n"});
    EXPECT_TRUE(close_text(stream));
    EXPECT_EQ(bytes_of("n"), "ab345\n");
}

TEST_F(TextStream, WriteFailureIsReported) {
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::write));
    set_fault_plan(fault_plan{1, fault_kind::fail, ENOSPC});
    // The result is not checked here, as so short a text may just be buffered; the flush has to
    // send it and so meets the fault.
    write_text(stream, "lost\n");
    EXPECT_FALSE(flush_text(stream));
    EXPECT_EQ(stream.failure.kind, outcome_kind::no_space);
    EXPECT_FALSE(write_text(stream, "more\n")) << "a failed stream stays failed";
    EXPECT_FALSE(close_text(stream));
    EXPECT_EQ(stream.failure.kind, outcome_kind::no_space) << "the first failure is kept";
}

TEST_F(TextStream, ShortWriteIsReported) {
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::write));
    set_fault_plan(fault_plan{1, fault_kind::short_write, ENOSPC});
    write_text(stream, "0123456789\n");
    // Closing sends what is still buffered, so output stored only in part must show up here, with
    // the plan's ENOSPC as its cause.
    EXPECT_FALSE(close_text(stream));
    EXPECT_EQ(stream.failure.kind, outcome_kind::no_space);
}

TEST_F(TextStream, LargeWriteFailsInWriteText) {
    // Output beyond the buffer is sent at once, so the failure shows in write_text itself.
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::write));
    set_fault_plan(fault_plan{1, fault_kind::fail, EIO});
    EXPECT_FALSE(write_text(stream, std::string(200000, 'x')));
    EXPECT_EQ(stream.failure.kind, outcome_kind::failed);
    EXPECT_FALSE(close_text(stream));
}

TEST_F(TextStream, CloseFailureIsReported) {
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::write));
    EXPECT_TRUE(write_text(stream, "data\n"));
    // Flushed before the plan is set, so that no pending write is left to meet the fault and the
    // close itself does.
    ASSERT_TRUE(flush_text(stream));
    set_fault_plan(fault_plan{1, fault_kind::fail, EIO});
    EXPECT_FALSE(close_text(stream));
    EXPECT_EQ(stream.failure.kind, outcome_kind::failed);
    EXPECT_FALSE(is_open(stream));
}

TEST_F(TextStream, SyncFailureIsReported) {
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::write));
    EXPECT_TRUE(write_text(stream, "data\n"));
    ASSERT_TRUE(flush_text(stream));
    set_fault_plan(fault_plan{1, fault_kind::fail, EIO});
    EXPECT_FALSE(sync_text(stream));
    EXPECT_EQ(stream.failure.kind, outcome_kind::failed);
}

TEST_F(TextStream, ReadFailureEndsTheDataWithAnError) {
    put("a", "one\ntwo\n");
    text_stream stream;
    ASSERT_TRUE(open_text(stream, path("a"), text_mode::read));
    set_fault_plan(fault_plan{1, fault_kind::fail, EIO});
    char piece[86];
    EXPECT_EQ(read_piece(stream, piece, sizeof piece), 0u);
    EXPECT_EQ(stream.failure.kind, outcome_kind::failed);
}

TEST_F(TextStream, OpenFailureIsReported) {
    text_stream stream;
    // Set before the open this time, so that the open itself fails and, as checked below, leaves
    // no file.
    set_fault_plan(fault_plan{1, fault_kind::fail, EIO});
    EXPECT_FALSE(open_text(stream, path("a"), text_mode::write));
    EXPECT_EQ(stream.failure.kind, outcome_kind::failed);
    EXPECT_FALSE(exists("a"));
}

} // namespace
