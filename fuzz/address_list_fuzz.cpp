// The address-list parser against two oracles that do not share its grammar.
//
// The fuzz bytes first drive a generator: they choose a few addresses from small alphabets (some
// local parts needing quotes) and, for each, one of the ways mail writes it (bare, in angle
// brackets with a display name, behind a source route, as dot-separated words with comments
// between, quoted with needless escapes), inside groups or beside empty members, with comments and
// white space in the gaps. The generator knows each address it wrote, so the parser must give
// exactly those in the form the mailer sends; spread over To, Cc and Bcc fields among other
// headers and folded, the collector must give them once each.
//
// The same bytes are then read as a field body and as a header block: any crash or sanitizer report
// is a finding, and every address that comes out must be a valid SMTP mailbox in its shortest
// quoting that parses back to itself, grouped under its own host.
#include "outbound/address_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// ---- The generator ----

struct fuzz_bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// A choice among `n`, the first one once the bytes run out.
std::size_t take(fuzz_bytes& in, std::size_t n) {
    return in.at < in.size ? in.data[in.at++] % n : 0;
}

template <std::size_t n> std::string pick(fuzz_bytes& in, const char* const (&choices)[n]) {
    return choices[take(in, n)];
}

// Where comments and white space may stand, and where at least something must separate two words.
const char* const gaps[] = {"", "", " ", "\t", "(c)", " (nested (comment) \\) here) ", "  "};
const char* const separators[] = {" ", "\t", " (c) ", "(c)"};

const std::string word_chars = "abZ-+"; // atom characters
const std::string plain_local_chars = "abZ-+.";
const std::string special_local_chars = " \"\\@,;:<>()[].a";

// A local part that needs no quotes: atoms of word_chars joined by single dots.
bool is_plain(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos)
        return false;
    return text.find_first_not_of(plain_local_chars) == std::string::npos;
}

std::string quoted(std::string_view content, bool escape_all) {
    std::string text = "\"";
    for (char c : content) {
        if (escape_all || c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\"";
}

struct known_address {
    std::string local;  // the form the mailer sends
    std::string domain; // as written, without comments
    std::string written;
};

std::string write_local(fuzz_bytes& in, const std::string& content) {
    bool plain = is_plain(content);
    switch (take(in, 3)) {
    case 0:
        return plain ? content : quoted(content, false);
    case 1:
        return quoted(content, !plain);
    default: { // obsolete form: words between the dots, each an atom or a quoted string
        std::string text;
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = content.find('.', start);
            std::string piece =
                content.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            bool atom = !piece.empty() && piece.find_first_not_of(word_chars) == std::string::npos;
            text += atom && take(in, 2) == 0 ? piece : quoted(piece, false);
            if (dot == std::string::npos)
                return text;
            text += pick(in, gaps) + "." + pick(in, gaps);
            start = dot + 1;
        }
    }
    }
}

known_address make_address(fuzz_bytes& in) {
    const std::string& alphabet = take(in, 3) == 0 ? special_local_chars : plain_local_chars;
    std::string content;
    for (std::size_t length = 1 + take(in, 6); content.size() < length;)
        content += alphabet[take(in, alphabet.size())];

    const char* const domains[] = {"x.example", "X.Example", "y.test", "a-b.c.d", "[1.2.3.4]", "[IPv6:::1]"};
    known_address address;
    address.domain = pick(in, domains);
    address.local = is_plain(content) ? content : quoted(content, false);

    std::string domain;
    if (take(in, 2) == 0)
        domain = address.domain;
    else if (address.domain.front() == '[')
        domain = "[ " + address.domain.substr(1, address.domain.size() - 2) + " ]";
    else
        for (char c : address.domain)
            domain += c == '.' ? pick(in, gaps) + "." + pick(in, gaps) : std::string(1, c);
    std::string addr_spec = write_local(in, content) + pick(in, gaps) + "@" + pick(in, gaps) + domain;

    const char* const names[] = {"Mary",           "Q.",        "=?utf-8?q?J=C3=BCrgen?=", "\"Smith, John\"",
                                 "\"A <b@c> ;:\"", "J\xfcrgen", "\"quoted \\\" pair\""};
    std::string name = pick(in, names);
    for (std::size_t more = take(in, 3); more > 0; --more)
        name += pick(in, separators) + pick(in, names);
    switch (take(in, 5)) {
    case 0:
        address.written = pick(in, gaps) + addr_spec + pick(in, gaps);
        break;
    case 1:
        address.written =
            pick(in, gaps) + "<" + pick(in, gaps) + addr_spec + pick(in, gaps) + ">" + pick(in, gaps);
        break;
    case 2:
        address.written = pick(in, gaps) + name + pick(in, gaps) + "<" + addr_spec + ">" + pick(in, gaps);
        break;
    case 3:
        address.written = name + " <@r.example," + pick(in, gaps) + "@s.example:" + addr_spec + ">";
        break;
    default:
        address.written = "<" + pick(in, gaps) + "," + pick(in, gaps) + "@r.example:" + addr_spec + ">";
        break;
    }
    return address;
}

const char* const group_names[] = {"team", "Undisclosed recipients", "\"A: B;\"", "x (c) y"};

std::string empty_member(fuzz_bytes& in) {
    if (take(in, 2) == 0)
        return pick(in, gaps);
    return pick(in, gaps) + pick(in, group_names) + pick(in, gaps) + ":" + pick(in, gaps) + ";" +
           pick(in, gaps);
}

// A list of known addresses, written as list members: a group is one member.
struct written_list {
    std::vector<known_address> addresses;
    std::vector<std::string> members;
    std::vector<std::size_t> ends; // how many addresses the members up to each one hold
};

written_list make_list(fuzz_bytes& in) {
    written_list list;
    std::size_t count = take(in, 8);
    while (list.addresses.size() < count) {
        if (take(in, 6) == 1) {
            list.members.push_back(empty_member(in));
            list.ends.push_back(list.addresses.size());
        }
        std::size_t grouped = take(in, 4) == 0 ? 1 + take(in, 3) : 0;
        if (grouped == 0) {
            list.addresses.push_back(make_address(in));
            list.members.push_back(list.addresses.back().written);
        } else {
            std::string group = pick(in, gaps) + pick(in, group_names) + ":";
            for (std::size_t i = 0; i < grouped && list.addresses.size() < count; ++i) {
                list.addresses.push_back(make_address(in));
                group += (i > 0 ? "," : "") + std::string(take(in, 4) == 0 ? "," : "") +
                         list.addresses.back().written;
            }
            list.members.push_back(group + ";" + pick(in, gaps));
        }
        list.ends.push_back(list.addresses.size());
    }
    if (take(in, 4) == 0) {
        list.members.push_back(empty_member(in));
        list.ends.push_back(list.addresses.size());
    }
    return list;
}

std::string join_members(const std::vector<std::string>& members, std::size_t from, std::size_t to) {
    std::string body;
    for (std::size_t i = from; i < to; ++i)
        body += (i > from ? "," : "") + members[i];
    return body;
}

// Folds a field body: a line break before some of its blanks.
std::string fold(fuzz_bytes& in, const std::string& body) {
    std::string folded;
    for (char c : body) {
        if ((c == ' ' || c == '\t') && take(in, 4) == 0)
            folded += '\n';
        folded += c;
    }
    return folded;
}

void check_generated(fuzz_bytes& in) {
    written_list list = make_list(in);
    std::vector<std::string> expected;
    for (const known_address& address : list.addresses)
        expected.push_back(address.local + "@" + address.domain);

    std::vector<std::string> addresses;
    address_fault fault;
    check(parse_address_list(join_members(list.members, 0, list.members.size()), addresses, fault));
    check(addresses == expected);

    // The same members spread over recipient fields, with other fields between.
    const char* const field_names[] = {"To", "cc", "BCC", "To  ", "Cc"};
    const char* const others[] = {"Subject: To: q@r.example", "Resent-To: <broken", "X-To: a@b",
                                  "Comments: (open", "From: someone@else.example"};
    std::string block = pick(in, others) + "\n";
    std::vector<std::string> wanted;
    std::set<std::string> seen;
    for (std::size_t from = 0; from < list.members.size();) {
        std::size_t to = from + 1;
        while (to < list.members.size() && take(in, 3) != 0)
            ++to;
        block +=
            pick(in, field_names) + std::string(":") + fold(in, join_members(list.members, from, to)) + "\n";
        if (take(in, 2) == 0)
            block += pick(in, others) + "\n";
        for (std::size_t i = from == 0 ? 0 : list.ends[from - 1]; i < list.ends[to - 1]; ++i) {
            const known_address& address = list.addresses[i];
            if (seen.insert(address.local + "@" + lower(address.domain)).second)
                wanted.push_back(expected[i]);
        }
        from = to;
    }
    check(collect_recipients(block, addresses, fault));
    check(addresses == wanted);
}

// ---- The oracle for any input ----

bool is_atext(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos);
}

bool is_dot_atom(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos)
        return false;
    for (char c : text)
        if (c != '.' && !is_atext(c))
            return false;
    return true;
}

// Where the "@" of an SMTP mailbox (RFC 5321: a dot-string or a quoted string, the latter only
// where a dot-string cannot say it and with escapes only where needed; then a dot-atom domain or
// an address literal) stands, or npos when `address` is none.
std::size_t mailbox_at(std::string_view address) {
    std::size_t at = 0;
    if (!address.empty() && address[0] == '"') {
        std::string content;
        for (at = 1; at < address.size() && address[at] != '"'; ++at) {
            if (address[at] == '\\') {
                ++at;
                if (at == address.size() || (address[at] != '"' && address[at] != '\\'))
                    return std::string_view::npos;
            }
            if (address[at] < ' ' || address[at] > '~')
                return std::string_view::npos;
            content += address[at];
        }
        if (at == address.size() || content.empty() || is_dot_atom(content))
            return std::string_view::npos;
        ++at;
    } else {
        at = address.find('@');
        if (at == std::string_view::npos || !is_dot_atom(address.substr(0, at)))
            return std::string_view::npos;
    }
    if (at >= address.size() || address[at] != '@')
        return std::string_view::npos;
    std::string_view domain = address.substr(at + 1);
    if (is_dot_atom(domain))
        return at;
    if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']')
        return std::string_view::npos;
    for (char c : domain.substr(1, domain.size() - 2))
        if (c < '!' || c > '~' || c == '[' || c == '\\' || c == ']')
            return std::string_view::npos;
    return at;
}

void check_found(const std::vector<std::string>& addresses) {
    std::size_t grouped = 0;
    for (const host_recipients& host : group_by_host(addresses)) {
        for (const std::string& address : host.recipients) {
            std::size_t at = mailbox_at(address);
            check(at != std::string_view::npos);
            check(lower(address.substr(at + 1)) == lower(host.host));
            std::vector<std::string> again;
            address_fault fault;
            check(parse_address_list(address, again, fault));
            check(again == std::vector<std::string>{address});
        }
        grouped += host.recipients.size();
    }
    check(grouped == addresses.size());
}

// A refusal says what is wrong and names a member; a field body's member is a piece of it (a
// header block's may span a fold).
void check_fault(const address_fault& fault) {
    check(!fault.problem.empty() && !fault.address.empty());
}

void check_raw(std::string_view text) {
    std::vector<std::string> addresses;
    address_fault fault;
    if (parse_address_list(text, addresses, fault)) {
        check_found(addresses);
    } else {
        check(addresses.empty());
        check(fault.field.empty() && text.find(fault.address) != std::string_view::npos);
        check_fault(fault);
    }

    if (collect_recipients(text, addresses, fault)) {
        check_found(addresses);
        std::set<std::string> keys;
        for (const std::string& address : addresses) {
            std::size_t at = mailbox_at(address);
            check(keys.insert(address.substr(0, at) + lower(address.substr(at))).second);
        }
    } else {
        check(addresses.empty());
        check(!fault.field.empty());
        check_fault(fault);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_bytes in{data, size};
    check_generated(in);
    check_raw(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
