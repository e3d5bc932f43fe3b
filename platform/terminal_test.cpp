// What the terminal layer sends, read back through a pipe attached in place of a terminal.
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Runs the screen functions against a terminal that is really a pipe, then compares the bytes that
// come out of its read end. The fixture attaches the write end, and put_text, clear_window and the
// others draw through screen.shown_on into it. Because sent() empties the pipe, a test calls it
// once to discard the output of its preparation and again to get only what the step under test
// sent. The last test uses no pipe and starts from a terminal that was never attached.
class TerminalOutput : public testing::Test {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        reader = ends[0];
        // The write end stays open in this same process, so a blocking read in sent() would wait
        // forever once the pipe is empty; this way it fails and ends the loop.
        ASSERT_EQ(::fcntl(reader, F_SETFL, O_NONBLOCK), 0);
        ::unsetenv("NO_COLOR"); // the colours are drawn unless a test asks otherwise
        reset_screen(screen);
        // The write end now belongs to the terminal and detach_terminal closes it, so TearDown
        // closes only the reader.
        ASSERT_TRUE(attach_terminal_fd(term, screen, ends[1]));
    }
    void TearDown() override {
        detach_terminal(term);
        ::close(reader);
    }
    // Everything sent since the last call.
    std::string sent() {
        std::string bytes;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(reader, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        return bytes;
    }
    // Columns 10 to 75 and rows 5 to 15 give 66 by 11 cells. The two colour calls turn attribute
    // 0x07 into 0x27 and then 0x21, and must come before the clearing, which fills the cells with
    // the current attribute.
    void open_gateway_window() {
        set_window(screen, 10, 5, 75, 15);
        set_text_background(screen, 2);
        set_text_colour(screen, 1);
        clear_window(screen);
    }
    void put(std::string_view text) { put_text(screen, text.data(), text.size()); }

    int reader = -1;
    text_screen screen;
    terminal term;
};

// True when every control byte in `bytes` starts a well-formed control sequence (ESC [ params
// final), i.e. nothing but this layer's own cursor, colour and mode sequences reaches the terminal.
bool only_own_sequences(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Bytes from 0x80 up pass here because UTF-8 glyphs consist of them, so a caller that
        // cares about a raw 0x9B has to look for it separately.
        if (byte >= 0x20 && byte != 0x7F)
            continue;
        if (byte != 0x1B || i + 1 >= bytes.size() || bytes[i + 1] != '[')
            return false;
        i += 2;
        while (i < bytes.size() &&
               (std::isdigit(static_cast<unsigned char>(bytes[i])) || bytes[i] == ';' || bytes[i] == '?'))
            ++i;
        // The index stays on the final byte, and the outer loop's increment steps over it. A
        // sequence cut off before its final byte counts as malformed.
        if (i >= bytes.size() || std::string_view("HJmhl").find(bytes[i]) == std::string_view::npos)
            return false;
    }
    return true;
}

TEST_F(TerminalOutput, AttachKeepsTheTerminalsScreenAndDrawsNothingYet) {
    EXPECT_TRUE(term.alternate);
    EXPECT_EQ(screen.shown_on, &term);
    const std::string bytes = sent();
    EXPECT_EQ(bytes.rfind("\x1b[?1049h", 0), 0u) << bytes;
    // A blank cell would arrive as a space, and the control sequences contain none.
    EXPECT_EQ(bytes.find(' '), std::string::npos) << "no cell drawn";
}

TEST_F(TerminalOutput, ClearingDrawsTheWindowRowsInBlueOnGreen) {
    sent();
    open_gateway_window();
    const std::string bytes = sent();
    const std::string blank_row = "\x1b[0;34;42m" + std::string(66, ' ');
    for (int row = 5; row <= 15; ++row)
        EXPECT_NE(bytes.find("\x1b[" + std::to_string(row) + ";10H" + blank_row), std::string::npos) << row;
    EXPECT_EQ(bytes.find("\x1b[4;"), std::string::npos) << "row 4 is outside the window";
    EXPECT_EQ(bytes.find("\x1b[16;"), std::string::npos) << "row 16 is outside the window";
    EXPECT_TRUE(bytes.ends_with("\x1b[0m\x1b[5;10H")) << "colours reset, cursor top left";
}

TEST_F(TerminalOutput, NoColourDrawsTheWindowInTheTerminalsOwnColours) {
    for (const char* value : {"1", ""}) {
        // The fixture attached with NO_COLOR unset, so each value gets a pipe and an attach of its
        // own after it is set.
        ASSERT_EQ(::setenv("NO_COLOR", value, 1), 0);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(reader);
        reader = ends[0];
        ASSERT_EQ(::fcntl(reader, F_SETFL, O_NONBLOCK), 0);
        ASSERT_TRUE(attach_terminal_fd(term, screen, ends[1]));
        sent();
        open_gateway_window();
        const std::string bytes = sent();
        const bool coloured = *value == '\0'; // an empty NO_COLOR counts as unset
        EXPECT_EQ(bytes.find("\x1b[0;34;42m") != std::string::npos, coloured) << value;
        EXPECT_EQ(bytes.find("\x1b[5;10H\x1b[0m" + std::string(66, ' ')) != std::string::npos, !coloured)
            << value;
    }
}

TEST_F(TerminalOutput, TextDrawsOnlyItsRowAndPlacesTheCursor) {
    open_gateway_window();
    // The line feed keeps the column and the carriage return goes to the window's left edge, so
    // the next text starts at column 10 of row 6.
    put("Version 1.1\n\r");
    sent();
    put("pmtoka: needs user name.");
    const std::string bytes = sent();
    EXPECT_EQ(bytes.rfind("\x1b[6;10H\x1b[0;34;42mpmtoka: needs user name.", 0), 0u) << bytes;
    EXPECT_EQ(bytes.find("\x1b[5;10H"), std::string::npos);
    // The text has 24 characters, so the cursor moves from column 10 to 34.
    EXPECT_TRUE(bytes.ends_with("\x1b[0m\x1b[6;34H"));
}

TEST_F(TerminalOutput, ScrollRedrawsTheWholeWindow) {
    open_gateway_window();
    // Ten line feeds take the cursor from row 5 to row 15, the bottom, without scrolling; the
    // eleventh one, below, scrolls.
    put(std::string(10, '\n'));
    sent();
    put("\n");
    const std::string bytes = sent();
    for (int row = 5; row <= 15; ++row)
        EXPECT_NE(bytes.find("\x1b[" + std::to_string(row) + ";10H"), std::string::npos) << row;
}

TEST_F(TerminalOutput, ScreenTextNeverBecomesAControlSequence) {
    open_gateway_window();
    sent();
    // The explicit length of 26 keeps the NUL and what follows it. The literal is split after \x9b
    // because the hex escape would otherwise swallow the digits 31.
    put(std::string("\x1b]0;title\x07\x1b[2J\x9b"
                    "31m\x0e\x7f\x01\xff\0end",
                    26));
    const std::string bytes = sent();
    EXPECT_TRUE(only_own_sequences(bytes)) << bytes;
    EXPECT_EQ(bytes.find("\x1b]"), std::string::npos);
    EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
    // 0x9B alone is the one-byte form of ESC [ on terminals that accept 8-bit controls, and
    // only_own_sequences lets it through.
    EXPECT_EQ(bytes.find('\x9b'), std::string::npos);
    EXPECT_NE(bytes.find("end"), std::string::npos);
}

TEST_F(TerminalOutput, SubstitutesAreQuestionMarksOrCodePage437InUtf8) {
    open_gateway_window();
    sent();
    put("\xb3\x01");
    // The expected bytes depend on the locale the tests run in, so both outcomes are accepted
    // according to term.utf8.
    const std::string bytes = sent();
    if (term.utf8)
        EXPECT_NE(bytes.find("\xe2\x94\x82\xe2\x98\xba"), std::string::npos) << bytes; // U+2502 U+263A
    else
        EXPECT_NE(bytes.find("??"), std::string::npos) << bytes;
}

struct sgr_case {
    std::uint8_t attribute;
    const char* sgr;
};

// Lets a failing case show its attribute as a decimal number, 33 for 0x21; without the cast the
// byte would be printed as a character.
void PrintTo(const sgr_case& c, std::ostream* out) {
    *out << "attribute " << static_cast<int>(c.attribute);
}

class TerminalColours : public TerminalOutput, public testing::WithParamInterface<sgr_case> {};

TEST_P(TerminalColours, PcAttributeBecomesSgr) {
    // Set directly, so that the bright and blink bits are tested without going through the colour
    // functions.
    screen.attribute = GetParam().attribute;
    put("x");
    EXPECT_NE(sent().find(std::string("\x1b[") + GetParam().sgr + "mx"), std::string::npos);
}

// The PC has blue as 1 and red as 4, SGR the reverse, so the digits are not simply copied. In
// 0x9C, bit 7 gives 5 (blink), background 1 gives 44 (blue) and foreground 12 gives 91 (bright
// red).
INSTANTIATE_TEST_SUITE_P(Attributes, TerminalColours,
                         testing::Values(sgr_case{0x21, "0;34;42"}, sgr_case{0x07, "0;37;40"},
                                         sgr_case{0x00, "0;30;40"}, sgr_case{0x1E, "0;93;44"},
                                         sgr_case{0x4F, "0;97;41"}, sgr_case{0x36, "0;33;46"},
                                         sgr_case{0x58, "0;90;45"}, sgr_case{0x9C, "0;5;91;44"}));

TEST_F(TerminalOutput, LeavingTheWindowShownRedrawsItOverTheTerminalsScreen) {
    open_gateway_window();
    put("Pegasus Mail to KA9Q Mail Gateway\n\rpmtoka: needs user name.");
    sent();
    leave_window_shown(term, screen);
    EXPECT_FALSE(term.alternate);
    const std::string bytes = sent();
    EXPECT_EQ(bytes.rfind("\x1b[0m\x1b[?1049l", 0), 0u) << bytes;
    EXPECT_NE(bytes.find("\x1b[5;10H\x1b[0;34;42mPegasus Mail to KA9Q Mail Gateway"), std::string::npos);
    EXPECT_NE(bytes.find("\x1b[6;10H\x1b[0;34;42mpmtoka: needs user name."), std::string::npos);
    // Row 15 holds no text, but clearing wrote its cells, so they are drawn again too.
    EXPECT_NE(bytes.find("\x1b[15;10H\x1b[0;34;42m" + std::string(66, ' ')), std::string::npos);
    EXPECT_EQ(bytes.find("\x1b[4;"), std::string::npos);
    EXPECT_EQ(bytes.find("\x1b[5;9H"), std::string::npos);
    EXPECT_TRUE(bytes.ends_with("\x1b[0m\x1b[6;34H")) << "the cursor just behind the text";
}

TEST_F(TerminalOutput, ShowingTheSavedScreenLeavesTheAlternateScreenOnly) {
    open_gateway_window();
    put("text");
    sent();
    show_saved_screen(term);
    EXPECT_FALSE(term.alternate);
    EXPECT_EQ(sent(), "\x1b[0m\x1b[?1049l");
    // Nothing of the run is drawn again afterwards, only what is written from now on.
    leave_window_shown(term, screen);
    // The saved screen made the terminal forget its touched cells, so just the colour reset and
    // the cursor are left to send: column 10 plus the four letters of the text.
    EXPECT_EQ(sent(), "\x1b[0m\x1b[5;14H");
}

TEST_F(TerminalOutput, ABrokenTerminalIsGivenUpQuietly) {
    ::close(reader);
    // With the read end closed, writes to the pipe fail. This descriptor gives TearDown something
    // valid to close.
    reader = ::open("/dev/null", O_RDONLY);
    struct sigaction ignore {};
    struct sigaction previous {};
    // Writing to a pipe without a reader raises SIGPIPE, which by default would kill the test
    // process before the write could report its error.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    open_gateway_window();
    put("more text");
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(term.fd, -1);
    EXPECT_EQ(screen.memory[cell_offset(10, 5)], 'm') << "the emulated screen goes on";
    wait_for_key(term);
    leave_window_shown(term, screen);
}

TEST(TerminalAbsent, EverythingIsANoOp) {
    terminal term;
    text_screen screen;
    reset_screen(screen);
    // Set by hand, since no attach does it here; otherwise the screen functions would skip the
    // terminal calls that this test is about.
    screen.shown_on = &term;
    set_window(screen, 10, 5, 75, 15);
    clear_window(screen);
    put_text(screen, "abc", 3);
    wait_for_key(term);
    show_saved_screen(term);
    leave_window_shown(term, screen);
    detach_terminal(term);
    EXPECT_EQ(term.fd, -1);
    EXPECT_EQ(screen.memory[cell_offset(10, 5)], 'a');
}

} // namespace
