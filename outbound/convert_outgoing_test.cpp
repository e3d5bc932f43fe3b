/*
 * Checks the rules that sort header lines, one table of sample lines per test and a loop that runs
 * each row through the functions under test. The first table gives every sample to all three line
 * predicates, so a line claimed by the wrong rule fails as well as one missed by its own. The
 * second compares the single field kind returned for a line. The tests share no state and touch no
 * files.
 */
#include "outbound/convert_outgoing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// At most one flag is true in a row, since the three prefixes exclude each other. The piece is a
// std::string so that it can hold a NUL byte.
struct line_case {
    std::string piece;
    bool from;
    bool to;
    bool mailer;
};

// The rules look at the first characters only, in their exact case.
TEST(LineRules, MatchOnlyTheExactTextAtTheStart) {
    // The last two rows pass the length 6, five characters and a NUL, because construction from
    // the bare literal would stop at the NUL and leave "From:" or an empty string.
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
        // Names the row in a failure of any of the three checks below, with line breaks and NULs
        // escaped.
        SCOPED_TRACE(testing::PrintToString(c.piece));
        EXPECT_EQ(is_from_line(c.piece), c.from);
        EXPECT_EQ(is_to_line(c.piece), c.to);
        EXPECT_EQ(is_mailer_line(c.piece), c.mailer);
    }
}

// The fields whose addresses are recipients, named in any case, the obsolete white space before
// the colon allowed; nothing else, however alike.
TEST(HeaderFields, RecipientFieldsByName) {
    // The near misses contain "To" after a hyphen, inside a longer name, without a colon, or in
    // the value after another field's colon.
    const std::pair<std::string, header_field> cases[] = {
        {"To: a@b\n", header_field::recipients},     {"TO: a@b\n", header_field::recipients},
        {"to:a@b", header_field::recipients},        {"Cc: a@b\n", header_field::recipients},
        {"cC :a@b\n", header_field::recipients},     {"Bcc: a@b\n", header_field::hidden_recipients},
        {"BCC:\n", header_field::hidden_recipients}, {"Resent-To: a@b\n", header_field::other},
        {"Reply-To: a@b\n", header_field::other},    {"X-To: a@b\n", header_field::other},
        {"Toward: a@b\n", header_field::other},      {"To a@b\n", header_field::other},
        {"Subject: To: a@b\n", header_field::other}, {"\n", header_field::other},
    };
    for (const auto& [line, field] : cases)
        EXPECT_EQ(field_of(line), field) << testing::PrintToString(line);
}

} // namespace
