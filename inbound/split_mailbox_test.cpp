#include "inbound/split_mailbox.h"

#include <gtest/gtest.h>

#include <string_view>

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

} // namespace
