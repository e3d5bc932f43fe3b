#include "outbound/convert_outgoing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct line_case {
    std::string piece;
    bool from;
    bool to;
    bool mailer;
};

// The rules look at the first characters only, in their exact case.
TEST(LineRules, MatchOnlyTheExactTextAtTheStart) {
    const line_case cases[] = {
        {"From: fred@pc1\n", true, false, false},
        {"From:\n", true, false, false},
        {"From:", true, false, false},
        {"From:x", true, false, false},
        {"FROM: fred\n", false, false, false},
        {"from: fred\n", false, false, false},
        {" From: fred\n", false, false, false},
        {"From fred Mon Jan 1\n", false, false, false},
        {"From", false, false, false},
        {"To:           bob@example.com\n", false, true, false},
        {"To:", false, true, false},
        {"TO: bob\n", false, false, false},
        {"to: bob\n", false, false, false},
        {"\tTo: bob\n", false, false, false},
        {"X-mailer: Pegasus Mail\n", false, false, true},
        {"X-mailer:", false, false, true},
        {"X-Mailer: Pegasus Mail\n", false, false, false},
        {"x-mailer: Pegasus Mail\n", false, false, false},
        {"X-mailer", false, false, false},
        {"", false, false, false},
        {"\n", false, false, false},
        {std::string("From:\0", 6), true, false, false},
        {std::string("\0From:", 6), false, false, false},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.piece));
        EXPECT_EQ(is_from_line(c.piece), c.from);
        EXPECT_EQ(is_to_line(c.piece), c.to);
        EXPECT_EQ(is_mailer_line(c.piece), c.mailer);
    }
}

struct capture_case {
    std::string piece;
    recipient_status status;
    std::string recipient; // when usable
};

std::string to_piece(const std::string& rest) {
    return "To:" + std::string(11, ' ') + rest;
}

TEST(CaptureRecipient, TakesTheAddressFromIndex14ToItsEnd) {
    const std::string long_address = std::string(60, 'a') + "@" + std::string(9, 'b') + ".org"; // 74
    const capture_case cases[] = {
        {to_piece("bob@example.com\n"), recipient_status::usable, "bob@example.com"},
        {to_piece("bob@example.com (Bob Jones)\n"), recipient_status::usable, "bob@example.com"},
        {to_piece("bob@example.com"), recipient_status::usable, "bob@example.com"}, // last line of a file
        {"To: bob@example.com\n", recipient_status::no_host, ""}, // index 14 falls inside the address
        {to_piece("a@b\n"), recipient_status::usable, "a@b"},
        {to_piece("@host\n"), recipient_status::usable, "@host"},
        {to_piece("bob@example.com@relay\n"), recipient_status::usable, "bob@example.com@relay"},
        // No 49-character cut: the address is taken whole, up to a full piece with its line feed.
        {to_piece(std::string(59, 'a') + "@" + std::string(10, 'b') + "\n"), recipient_status::usable,
         std::string(59, 'a') + "@" + std::string(10, 'b')},
        // A full piece whose address ends in a space within it.
        {to_piece(std::string(60, 'a') + "@bb " + std::string(7, 'c')), recipient_status::usable,
         std::string(60, 'a') + "@bb"},
        // A full piece without a line feed or a space: the address goes on past it.
        {to_piece(long_address.substr(0, 71)), recipient_status::no_end, ""},
        {to_piece(" bob@example.com\n"), recipient_status::empty, ""},
        {to_piece("\n"), recipient_status::empty, ""},
        {to_piece(""), recipient_status::empty, ""},
        {"To: a@b.c\n", recipient_status::empty, ""},
        {"To:\n", recipient_status::empty, ""},
        {to_piece("bob.example.com\n"), recipient_status::no_host, ""},
        {to_piece("bob@\n"), recipient_status::no_host, ""},
        {to_piece("bob@ example.com\n"), recipient_status::no_host, ""},
    };
    for (const capture_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.piece));
        std::string recipient = "left over";
        EXPECT_EQ(capture_recipient(c.piece, 85, recipient), c.status);
        if (c.status == recipient_status::usable) {
            EXPECT_EQ(recipient, c.recipient);
        }
    }
}

} // namespace
