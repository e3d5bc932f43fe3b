/*
 * Runs the address parser, the header collector and the host grouping on literal input and
 * compares the exact strings they give back. The parser and collector tests are tables: a loop
 * makes a new vector and fault for a row, labels the row with a scoped trace and checks it with
 * non-fatal expectations, so a row that fails does not hide the rows after it. Accepted and
 * refused lists have separate tables, because a refusal is judged by its fault and an acceptance
 * by its addresses. The tests share no state, so their order does not matter.
 */
#include "outbound/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using address_vector = std::vector<std::string>;

// A body that must parse. The vectors are compared element by element, so the expected addresses
// must stand in list order, and an empty vector means success with no recipient.
struct list_case {
    std::string body;
    address_vector addresses;
};

// Address fields of RFC 5322 Appendix A, bodies unfolded (folding removes only the line breaks),
// and the address each member must give the mailer.
TEST(ParseAddressList, ReadsTheAppendixExamples) {
    // The A.6.1 row with a route goes through several paths at once. After "<" the "@" sends the
    // parser to skip_route, which reads node.test and drops it at the ":"; the blank member
    // between the two commas adds nothing; and read_domain skips the white space around the dot,
    // so "test  . example" becomes test.example. In A.5 the backslash keeps the first ")" from
    // closing the comment.
    const list_case cases[] = {
        // A.1.1
        {"John Doe <jdoe@machine.example>", {"jdoe@machine.example"}},
        {"Mary Smith <mary@example.net>", {"mary@example.net"}},
        // A.1.2
        {"\"Joe Q. Public\" <john.q.public@example.com>", {"john.q.public@example.com"}},
        {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>",
         {"mary@x.test", "jdoe@example.org", "one@y.test"}},
        {"<boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>",
         {"boss@nil.test", "sysservices@example.net"}},
        // A.1.3
        {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
         {"c@a.test", "joe@where.test", "jdoe@one.test"}},
        {"Undisclosed recipients:;", {}},
        // A.2
        {"\"Mary Smith: Personal Account\" <smith@home.example>", {"smith@home.example"}},
        // A.5
        {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", {"pete@silly.test"}},
        {"A Group(Some people)     :Chris Jones <c@(Chris's host.)public.example>,         joe@example.org,"
         "  John <jdoe@one.test> (my dear friend); (the end of the group)",
         {"c@public.example", "joe@example.org", "jdoe@one.test"}},
        {"(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;", {}},
        // A.6.1
        {"Joe Q. Public <john.q.public@example.com>", {"john.q.public@example.com"}},
        {"Mary Smith <@node.test:mary@example.net>, , jdoe@test  . example",
         {"mary@example.net", "jdoe@test.example"}},
        // A.6.3, and its message identifier, which has the form of an obsolete address
        {"John Doe <jdoe@machine(comment).  example>", {"jdoe@machine.example"}},
        {" Mary Smith            <mary@example.net>", {"mary@example.net"}},
        {"<1234   @   local(blah)  .machine .example>", {"1234@local.machine.example"}},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.body);
        address_vector addresses;
        address_fault fault;
        // The problem text is printed when the parse is refused, which tells which rule stopped
        // it.
        EXPECT_TRUE(parse_address_list(c.body, addresses, fault)) << fault.problem;
        EXPECT_EQ(addresses, c.addresses);
    }
}

// What the mailer sends: the shortest quoting of a local part, the domain as written.
TEST(ParseAddressList, GivesEachAddressInTheFormTheMailerSends) {
    // Quoting is decided on the joined content, not word by word. `"john q".public` joins to `john
    // q.public`, whose space keeps it from being a dot-atom, so the whole local part gets one pair
    // of quotes. `".john"` keeps its quotes because a dot-atom cannot begin with a dot. A hex
    // escape in a literal takes in all hex digits that follow it, so a new row needs a letter
    // outside a-f after "\xfc", as the "r" and "l" are here.
    const list_case cases[] = {
        {"\"john q\"@x.example", {"\"john q\"@x.example"}},
        {"\"john\\ q\"@x.example", {"\"john q\"@x.example"}},
        {"\"john\"@x.example", {"john@x.example"}},
        {"\"a\\\"b\\\\c\"@x", {"\"a\\\"b\\\\c\"@x"}},
        {"\"a@b\"@x", {"\"a@b\"@x"}},
        {"john . \"q\" (middle) . public@x", {"john.q.public@x"}},
        {"\"john q\".public@x", {"\"john q.public\"@x"}},
        {"\".john\"@x", {"\".john\"@x"}},
        {"A.B@X.Example", {"A.B@X.Example"}},
        {"a@[1.2.3.4], <b@[ IPv6:::1 ]>", {"a@[1.2.3.4]", "b@[IPv6:::1]"}},
        {"<@a.example,,@b.example:x@y.example>", {"x@y.example"}},
        {"a@b,,c@d", {"a@b", "c@d"}},
        {", (nothing) ,a@b,", {"a@b"}},
        {"team: a@x, b@y;, c@z", {"a@x", "b@y", "c@z"}},
        {"team: a@x, b@y", {"a@x", "b@y"}},
        {"team: ,a@x,, ;", {"a@x"}},
        {"=?utf-8?q?J=C3=BCrgen?= <j@x>", {"j@x"}},
        {"J\xfcrgen (M\xfcller) <j@x>", {"j@x"}},
        {"a@b (x (y \\) z) w)", {"a@b"}},
        {"\tMary\t<mary@x.example>\t", {"mary@x.example"}},
        {"", {}},
        {"  (only a comment) ", {}},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.body);
        address_vector addresses;
        address_fault fault;
        EXPECT_TRUE(parse_address_list(c.body, addresses, fault)) << fault.problem;
        EXPECT_EQ(addresses, c.addresses);
    }
}

struct bad_case {
    std::string body;
    // Compared with the text between the member's start and the end that member_end finds, trimmed
    // of spaces and tabs but otherwise as written, comments and quotes included.
    std::string address; // the member the fault names
    std::string problem;
};

// A bad member refuses the whole list, and the fault names it, not its neighbours.
TEST(ParseAddressList, RefusesTheListAtItsFirstBadMember) {
    // An unclosed bracket, quote or comment hides the commas after it, so in "a@b (x, c@d" the
    // fault runs to the end of the body. Inside a group the member is named alone ("bad"), but
    // once the ";" is read the start goes back to the group's name, which gives "G: a@x; junk".
    // The row with a NUL passes its length of 5, since a string built from the bare literal would
    // stop after "a".
    const bad_case cases[] = {
        {"mary", "mary", "no domain"},
        {"Mary Smith", "Mary Smith", "no domain"},
        {"good@x, @x", "@x", "no local part"},
        {"a@", "a@", "no domain"},
        {"a@b, c@d, e@ , f@g", "e@", "no domain"},
        {"Smith, John <j@x>", "Smith", "no domain"},
        {"<>", "<>", "empty address"},
        {"<@x>", "<@x>", "no local part"},
        {"\"\"@x", "\"\"@x", "no local part"},
        {"a@b, <c@d", "<c@d", "unbalanced <"},
        {"a@b, \"c, d@e", "\"c, d@e", "unbalanced \""},
        {"a@b (x, c@d", "a@b (x, c@d", "unbalanced ("},
        {"a@[1.2, b@c", "a@[1.2, b@c", "unbalanced ["},
        {"a@b)", "a@b)", "unexpected ')'"},
        {"a@b c@d", "a@b c@d", "unexpected 'c'"},
        {"Mary <m@x> junk, b@c", "Mary <m@x> junk", "unexpected 'j'"},
        {"a..b@x", "a..b@x", "bad local part"},
        {".a@x", ".a@x", "bad local part"},
        {"a.@x", "a.@x", "bad local part"},
        {"john q@x", "john q@x", "bad local part"},
        {"a@x..y", "a@x..y", "bad domain"},
        {"a@x.", "a@x.", "bad domain"},
        {"a@[]", "a@[]", "bad domain"},
        {"a@[1\\.2]", "a@[1\\.2]", "bad domain literal"},
        {"<@x.example mary@y.example>", "<@x.example mary@y.example>", "bad route"},
        {std::string("a\0b@x", 5), std::string("a\0b@x", 5), "control character"},
        {"a@b\r", "a@b\r", "control character"},
        {"a@b, c@d\ne@f", "c@d\ne@f", "control character"},
        {"\"a\tb\"@x", "\"a\tb\"@x", "control character"},
        {"j\xfcrgen@x", "j\xfcrgen@x", "8-bit byte in the address"},
        {"j@m\xfcller.example", "j@m\xfcller.example", "8-bit byte in the address"},
        {"G: a@x, bad;", "bad", "no domain"},
        {"G: H: a@x;;", "H: a@x", "group inside a group"},
        {"G: a@x; junk, b@y", "G: a@x; junk", "unexpected 'j'"},
        {"G: a@x; (open, b@y", "G: a@x; (open, b@y", "unbalanced ("},
    };
    for (const bad_case& c : cases) {
        // PrintToString escapes control characters, so rows with a NUL, CR or tab stay readable in
        // a failure message.
        SCOPED_TRACE(testing::PrintToString(c.body));
        // Filled beforehand so that the check for emptiness proves the parser cleared it; a new
        // vector would pass even if it were never touched.
        address_vector addresses{"left over"};
        address_fault fault;
        EXPECT_FALSE(parse_address_list(c.body, addresses, fault));
        EXPECT_TRUE(addresses.empty());
        EXPECT_EQ(fault.address, c.address);
        EXPECT_EQ(fault.problem, c.problem);
        // The parser sees a body without its field name, so it clears this member;
        // collect_recipients fills it in afterwards.
        EXPECT_EQ(fault.field, "");
    }
}

struct header_case {
    // Labels the trace in place of the block, which runs over several lines.
    std::string name;
    std::string block;
    address_vector addresses;
};

// Whole header blocks, folded as they arrive: only To, Cc and Bcc count, each address once.
TEST(CollectRecipients, TakesEveryAddressOfTheRecipientFields) {
    const header_case cases[] = {
        {"A.1.2",
         "From: \"Joe Q. Public\" <john.q.public@example.com>\n"
         "To: Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>\n"
         "Cc: <boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>\n"
         "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
         "Message-ID: <5678.21-Nov-1997@example.com>\n",
         {"mary@x.test", "jdoe@example.org", "one@y.test", "boss@nil.test", "sysservices@example.net"}},
        {"A.3: resent fields are not ours",
         "Resent-From: Mary Smith <mary@example.net>\n"
         "Resent-To: Jane Brown <j-brown@other.example>\n"
         "From: John Doe <jdoe@machine.example>\n"
         "To: Mary Smith <mary@example.net>\n",
         {"mary@example.net"}},
        {"A.5",
         "From: Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>\n"
         "To:A Group(Some people)\n"
         "     :Chris Jones <c@(Chris's host.)public.example>,\n"
         "         joe@example.org,\n"
         "  John <jdoe@one.test> (my dear friend); (the end of the group)\n"
         "Cc:(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;\n"
         "Date: Thu,\n"
         "      13\n"
         "        Feb\n",
         {"c@public.example", "joe@example.org", "jdoe@one.test"}},
        {"A.6.3: white space before the colon and a blank continuation",
         "From  : John Doe <jdoe@machine(comment).  example>\n"
         "To    : Mary Smith\n"
         "  \n"
         "          <mary@example.net>\n"
         "Subject     : Saying Hello\n",
         {"mary@example.net"}},
        {"field names in any case, Bcc too, a tab continuing",
         "TO: a@x.example\n"
         "cc: b@x.example,\n"
         "\tc@y.example\n"
         "bCC: d@z.example\n"
         "X-To: e@w.example\n"
         "Subject: To: f@w.example\n",
         {"a@x.example", "b@x.example", "c@y.example", "d@z.example"}},
        {"each address once, the first form kept",
         "To: a@X.example, \"a\"@x.EXAMPLE (again)\n"
         "Cc: A@x.example\n"
         "Bcc: a@x.example\n",
         {"a@X.example", "A@x.example"}},
        {"the block ends at its first empty line", "To: a@x.example\n\nCc: b@x.example\n", {"a@x.example"}},
        {"no recipient at all", "From: someone@x.example\nTo: undisclosed-recipients:;\n", {}},
        {"a last line without its line feed", "Subject: hi\nTo: a@x.example", {"a@x.example"}},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        address_vector addresses;
        address_fault fault;
        EXPECT_TRUE(collect_recipients(c.block, addresses, fault)) << fault.field << ": " << fault.problem;
        EXPECT_EQ(addresses, c.addresses);
    }
}

// The refusal names the field as written and the bad member, even after good fields.
TEST(CollectRecipients, NamesTheFieldAndTheAddressThatRefuseTheMessage) {
    address_vector addresses;
    address_fault fault;
    // "Resent-To: broken" would be refused if it were parsed, so reaching the CC field also shows
    // that other fields are passed over. The CC continuation is joined before parsing, which makes
    // "mary" a member between two good ones.
    EXPECT_FALSE(collect_recipients("To: a@x.example\n"
                                    "Resent-To: broken\n"
                                    "CC: b@x.example,\n"
                                    " mary, c@y.example\n",
                                    addresses, fault));
    // The address from the good To field had already been collected, so this shows that a later
    // refusal discards it.
    EXPECT_TRUE(addresses.empty());
    EXPECT_EQ(fault.field, "CC");
    EXPECT_EQ(fault.address, "mary");
    EXPECT_EQ(fault.problem, "no domain");
}

TEST(GroupByHost, GroupsByDomainInAnyCaseInFirstSeenOrder) {
    std::vector<host_recipients> hosts = group_by_host(
        {"a@X.example", "b@y.test", "c@x.EXAMPLE", "d@[1.2.3.4]", "\"e@f\"@Y.test", "g@[1.2.3.4]"});
    // Fatal, unlike the checks below, because they index three elements and would read past the
    // end of a shorter vector.
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].host, "X.example");
    EXPECT_EQ(hosts[0].recipients, (address_vector{"a@X.example", "c@x.EXAMPLE"}));
    EXPECT_EQ(hosts[1].host, "y.test");
    // The "@" inside the quoted local part must not be taken for the separator: the domain search
    // starts at the closing quote, so the domain here is Y.test, which joins y.test.
    EXPECT_EQ(hosts[1].recipients, (address_vector{"b@y.test", "\"e@f\"@Y.test"}));
    // A domain literal is grouped with its brackets as part of the host.
    EXPECT_EQ(hosts[2].host, "[1.2.3.4]");
    EXPECT_EQ(hosts[2].recipients, (address_vector{"d@[1.2.3.4]", "g@[1.2.3.4]"}));
    EXPECT_TRUE(group_by_host({}).empty());
}

} // namespace
