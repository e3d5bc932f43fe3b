// The recipients of an outgoing message: every address of its "To:", "Cc:" and "Bcc:" fields,
// read as RFC 5322 address lists (the obsolete forms that real mail carries included), each in the
// form the mailer sends in SMTP, and grouped by the host that the mail is routed to.
//
// An address comes out as local@domain with its comments and white space removed. A local part
// that is a dot-atom is written bare (`"john"` gives `john`); any other is one quoted string with
// a backslash only before `"` and `\` (`"john\ q"` and `"john q".x` give `"john q"` and
// `"john q.x"`). The domain is kept as written, in its own letter case; a domain literal loses
// only its white space.
//
// Bytes above 0x7F are accepted in display names and comments, which are dropped, and refused in
// a local part or domain: the mailer cannot announce SMTPUTF8, so such an address could not be
// sent. Control characters other than tab are refused everywhere: a field body reaches the parser
// unfolded, so a CR, LF or NUL in it is damage, not folding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What makes a field unusable: the field's name as written (empty when a bare field body was
// parsed), the first bad member of its list as written (white space at its ends trimmed), and what
// is wrong with it in a few words, such as "no domain".
struct address_fault {
    std::string field;
    std::string address;
    std::string problem;
};

// Parses one unfolded field body (the text after "To:") as an address list. On success
// `addresses` holds its addresses in order: none for an empty body or one with only empty groups.
// On failure it is left empty and `fault` names the first bad member.
bool parse_address_list(std::string_view field_body, std::vector<std::string>& addresses,
                        address_fault& fault);

// Finds the "To:", "Cc:" and "Bcc:" fields (names in any letter case) of a header block, the lines
// up to the first empty line with LF line ends, unfolds them and parses each. On success
// `addresses` holds every address in header order, each once (a local part compared exactly, a
// domain without regard to case; the first form seen is kept). On failure it is left empty and
// `fault` names the field and its bad member.
bool collect_recipients(std::string_view header_block, std::vector<std::string>& addresses,
                        address_fault& fault);

// The recipients of one destination host.
struct host_recipients {
    std::string host; // the domain as first written
    std::vector<std::string> recipients;
};

// Groups addresses of the form given above by domain, compared without regard to case, hosts and
// recipients in the order first seen.
std::vector<host_recipients> group_by_host(const std::vector<std::string>& addresses);
