#include "outbound/address_list.h"

#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool is_white(char c) {
    return c == ' ' || c == '\t';
}

// Atom characters, with 8-bit bytes among them so that raw names read as words; an address that
// takes one is refused when it is put together.
bool is_atext(unsigned char c) {
    if (c >= 0x80)
        return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_dot_atom(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '.' ? text[i + 1] == '.' : !is_atext(c) || c >= 0x80)
            return false;
    }
    return true;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_case_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = ascii_lower(c);
    return lower;
}

// Whether a field's `name` is `wanted`, given in lower case.
bool names_field(std::string_view name, std::string_view wanted) {
    if (name.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (ascii_lower(name[i]) != wanted[i])
            return false;
    return true;
}

// A word of a phrase or local part: an atom, the content of a quoted string, or a dot between.
struct word {
    bool dot = false;
    std::string text;
};

struct list_parser {
    std::string_view text;
    std::size_t at = 0;
    std::size_t member_start = 0; // where the member being read begins, for the fault
    bool member_in_group = false;
    std::string problem;
    std::vector<std::string> addresses;
};

bool at_end(const list_parser& p) {
    return p.at == p.text.size();
}

char next_char(const list_parser& p) {
    return p.text[p.at];
}

bool fail(list_parser& p, std::string problem) {
    p.problem = std::move(problem);
    return false;
}

// A fault for a character that no rule expects here.
bool fail_unexpected(list_parser& p) {
    if (at_end(p))
        return fail(p, "unexpected end");
    char c = next_char(p);
    if (is_control(static_cast<unsigned char>(c)))
        return fail(p, "control character");
    return fail(p, std::string("unexpected '") + c + "'");
}

// One comment, nested comments and quoted pairs inside it.
bool skip_comment(list_parser& p) {
    std::size_t depth = 0;
    while (!at_end(p)) {
        char c = p.text[p.at++];
        if (is_control(static_cast<unsigned char>(c)))
            return fail(p, "control character");
        if (c == '\\') {
            if (at_end(p))
                break;
            if (is_control(static_cast<unsigned char>(p.text[p.at++])))
                return fail(p, "control character");
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return true;
        }
    }
    return fail(p, "unbalanced (");
}

// Comments and folding white space, which mean nothing in an address.
bool skip_cfws(list_parser& p) {
    while (!at_end(p)) {
        char c = next_char(p);
        if (is_white(c))
            ++p.at;
        else if (c == '(') {
            if (!skip_comment(p))
                return false;
        } else
            return true;
    }
    return true;
}

// A quoted string from its opening quote: its content, quoted pairs resolved.
bool read_quoted(list_parser& p, std::string& content) {
    ++p.at;
    while (!at_end(p)) {
        char c = p.text[p.at++];
        if (is_control(static_cast<unsigned char>(c)))
            return fail(p, "control character");
        if (c == '"')
            return true;
        if (c == '\\') {
            if (at_end(p))
                break;
            c = p.text[p.at++];
            if (is_control(static_cast<unsigned char>(c)))
                return fail(p, "control character");
        }
        content += c;
    }
    return fail(p, "unbalanced \"");
}

// Words and dots with comments and white space between them, up to the first other character:
// what may be a display name or a local part, depending on what follows.
bool read_words(list_parser& p, std::vector<word>& words) {
    for (;;) {
        if (!skip_cfws(p))
            return false;
        if (at_end(p))
            return true;
        char c = next_char(p);
        if (c == '.') {
            words.push_back({true, "."});
            ++p.at;
        } else if (c == '"') {
            word quoted;
            if (!read_quoted(p, quoted.text))
                return false;
            words.push_back(std::move(quoted));
        } else if (is_atext(static_cast<unsigned char>(c))) {
            std::size_t start = p.at;
            while (!at_end(p) && is_atext(static_cast<unsigned char>(next_char(p))))
                ++p.at;
            words.push_back({false, std::string(p.text.substr(start, p.at - start))});
        } else {
            return true;
        }
    }
}

// Refuses what SMTP cannot carry in an address: control characters (a tab in a quoted string
// among them) and 8-bit bytes.
bool check_address_bytes(list_parser& p, std::string_view text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (is_control(u) || u == '\t')
            return fail(p, "control character");
        if (u >= 0x80)
            return fail(p, "8-bit byte in the address");
    }
    return true;
}

// The local part that `words` spell, word ("." word)*, in its shortest form.
bool make_local_part(list_parser& p, const std::vector<word>& words, std::string& local) {
    if (words.empty())
        return fail(p, "no local part");
    std::string content;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].dot != (i % 2 == 1) || (i + 1 == words.size() && words[i].dot))
            return fail(p, "bad local part");
        content += words[i].text;
    }
    if (content.empty())
        return fail(p, "no local part");
    if (!check_address_bytes(p, content))
        return false;
    if (is_dot_atom(content)) {
        local = std::move(content);
        return true;
    }
    local.assign(1, '"'); // (not `= "\""`, which GCC 12 takes for an overflow when inlined)
    for (char c : content) {
        if (c == '"' || c == '\\')
            local += '\\';
        local += c;
    }
    local += '"';
    return true;
}

// A domain literal from its "[": kept as written without its white space.
bool read_domain_literal(list_parser& p, std::string& domain) {
    domain.assign(1, '[');
    ++p.at;
    while (!at_end(p)) {
        char c = p.text[p.at++];
        if (c == ']') {
            if (domain.size() == 1)
                return fail(p, "bad domain");
            domain += c;
            return true;
        }
        if (is_white(c))
            continue;
        if (!check_address_bytes(p, std::string_view(&c, 1)))
            return false;
        if (c == '[' || c == '\\')
            return fail(p, "bad domain literal");
        domain += c;
    }
    return fail(p, "unbalanced [");
}

// The domain after an "@": a domain literal, or atoms joined by dots with comments and white space
// allowed around each dot.
bool read_domain(list_parser& p, std::string& domain) {
    if (!skip_cfws(p))
        return false;
    if (at_end(p) || std::strchr(",;>", next_char(p)) != nullptr)
        return fail(p, "no domain");
    if (next_char(p) == '[')
        return read_domain_literal(p, domain) && skip_cfws(p);
    for (;;) {
        std::size_t start = p.at;
        while (!at_end(p) && is_atext(static_cast<unsigned char>(next_char(p))))
            ++p.at;
        if (start == p.at)
            return fail(p, "bad domain");
        std::string_view atom = p.text.substr(start, p.at - start);
        if (!check_address_bytes(p, atom))
            return false;
        domain += atom;
        if (!skip_cfws(p))
            return false;
        if (at_end(p) || next_char(p) != '.')
            return true;
        domain += '.';
        ++p.at;
        if (!skip_cfws(p))
            return false;
    }
}

// The local part read as `words`, from its "@": the address is complete.
bool finish_addr_spec(list_parser& p, const std::vector<word>& words, std::string& address) {
    std::string local;
    std::string domain;
    if (!make_local_part(p, words, local))
        return false;
    ++p.at;
    if (!read_domain(p, domain))
        return false;
    address = local + "@" + domain;
    return true;
}

// An obsolete source route, "@a,@b:" before the address, which is read and dropped: the mailer
// routes by the domain itself.
bool skip_route(list_parser& p) {
    for (;;) {
        if (!skip_cfws(p))
            return false;
        if (at_end(p) || next_char(p) != ',')
            break;
        ++p.at;
    }
    while (!at_end(p) && next_char(p) == '@') {
        ++p.at;
        std::string hop;
        if (!read_domain(p, hop))
            return false;
        while (!at_end(p) && next_char(p) == ',') {
            ++p.at;
            if (!skip_cfws(p))
                return false;
        }
    }
    if (!at_end(p) && next_char(p) == ':') {
        ++p.at;
        return true;
    }
    return fail(p, !at_end(p) && next_char(p) == '>' ? "no local part" : "bad route");
}

// An address in angle brackets, from its "<".
bool read_angle_addr(list_parser& p) {
    ++p.at;
    if (!skip_cfws(p))
        return false;
    if (!at_end(p) && (next_char(p) == '@' || next_char(p) == ',') && !skip_route(p))
        return false;
    std::vector<word> words;
    if (!read_words(p, words))
        return false;
    if (at_end(p))
        return fail(p, "unbalanced <");
    if (next_char(p) == '>')
        return fail(p, words.empty() ? "empty address" : "no domain");
    if (next_char(p) != '@')
        return fail_unexpected(p);
    std::string address;
    if (!finish_addr_spec(p, words, address))
        return false;
    if (at_end(p))
        return fail(p, "unbalanced <");
    if (next_char(p) != '>')
        return fail_unexpected(p);
    ++p.at;
    p.addresses.push_back(std::move(address));
    return skip_cfws(p);
}

bool read_group(list_parser& p, std::size_t group_start);

// One member of a list: a bare address, a display name and an address in angle brackets, or (not
// inside a group) a group.
bool read_address(list_parser& p, bool in_group) {
    std::vector<word> words;
    if (!read_words(p, words))
        return false;
    char c = at_end(p) ? '\0' : next_char(p);
    if (c == '@') {
        std::string address;
        if (!finish_addr_spec(p, words, address))
            return false;
        p.addresses.push_back(std::move(address));
        return true;
    }
    if (c == '<')
        return read_angle_addr(p);
    if (c == ':' && !words.empty()) {
        if (in_group)
            return fail(p, "group inside a group");
        ++p.at;
        return read_group(p, p.member_start);
    }
    if (words.empty() || (!at_end(p) && c != ',' && c != ';'))
        return fail_unexpected(p);
    return fail(p, "no domain");
}

// The members of a group, from after its ":" to its ";". A group left open at the end of the
// field ends there: its members are plain all the same.
bool read_group(list_parser& p, std::size_t group_start) {
    for (;;) {
        p.member_start = p.at;
        p.member_in_group = true;
        if (!skip_cfws(p))
            return false;
        if (at_end(p))
            return true;
        if (next_char(p) == ';') {
            ++p.at;
            p.member_start = group_start; // what follows the group belongs to all of it
            p.member_in_group = false;
            return skip_cfws(p);
        }
        if (next_char(p) == ',') {
            ++p.at;
            continue;
        }
        if (!read_address(p, true))
            return false;
        if (!at_end(p) && next_char(p) == ',')
            ++p.at;
        else if (!at_end(p) && next_char(p) != ';')
            return fail_unexpected(p);
    }
}

// Members separated by commas; empty members are allowed, as obsolete lists have them.
bool read_list(list_parser& p) {
    for (;;) {
        std::size_t start = p.at;
        p.member_start = start;
        p.member_in_group = false;
        if (!skip_cfws(p))
            return false;
        if (at_end(p))
            return true;
        if (next_char(p) == ',') {
            ++p.at;
            continue;
        }
        if (!read_address(p, false))
            return false;
        p.member_start = start;
        p.member_in_group = false;
        if (at_end(p))
            return true;
        if (next_char(p) != ',')
            return fail_unexpected(p);
        ++p.at;
    }
}

// Where the member starting at `from` ends: at the first comma (or ";" in a group) outside quoted
// strings, comments, domain literals, angle brackets and, for a member of the list itself, groups.
std::size_t member_end(std::string_view text, std::size_t from, bool in_group) {
    std::size_t comment = 0;
    bool quoted = false;
    bool literal = false;
    bool angle = false;
    bool group = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quoted || comment > 0) {
            if (c == '\\')
                ++i;
            else if (quoted)
                quoted = c != '"';
            else if (c == '(')
                ++comment;
            else if (c == ')')
                --comment;
        } else if (literal) {
            literal = c != ']';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '[') {
            literal = true;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (angle) {
            continue;
        } else if (c == ':' && !in_group) {
            group = true;
        } else if (c == ';' && group) {
            group = false;
        } else if ((c == ',' && !group) || (c == ';' && in_group)) {
            return i;
        }
    }
    return text.size();
}

std::string_view trim_white(std::string_view text) {
    while (!text.empty() && is_white(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_white(text.back()))
        text.remove_suffix(1);
    return text;
}

// Where the domain of an address from parse_address_list begins: after the first "@" outside its
// quoted local part (a quoted local part and a domain literal may both hold an "@").
std::size_t domain_start(std::string_view address) {
    std::size_t i = 0;
    if (!address.empty() && address[0] == '"')
        for (i = 1; i < address.size() && address[i] != '"'; ++i)
            if (address[i] == '\\')
                ++i;
    std::size_t at = address.find('@', i);
    return at == std::string_view::npos ? address.size() : at + 1;
}

// One field of a header block, unfolded.
struct header_field {
    std::string name;
    std::string body;
};

// The fields of a header block up to its first empty line. A line that is neither a field nor
// a continuation ends the field before it, and continuations with no field to join are ignored.
std::vector<header_field> unfold_fields(std::string_view block) {
    std::vector<header_field> fields;
    bool in_field = false;
    while (!block.empty()) {
        std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
        if (line.empty())
            break;
        if (is_white(line.front())) {
            if (in_field)
                fields.back().body += line;
            continue;
        }
        std::size_t colon = line.find(':');
        // The name may be followed by white space before its colon, as obsolete headers have it.
        std::string_view name = colon == std::string_view::npos ? "" : trim_white(line.substr(0, colon));
        in_field = !name.empty();
        for (char c : name)
            in_field = in_field && c > ' ' && c < 0x7f;
        if (in_field)
            fields.push_back({std::string(name), std::string(line.substr(colon + 1))});
    }
    return fields;
}

} // namespace

bool parse_address_list(std::string_view field_body, std::vector<std::string>& addresses,
                        address_fault& fault) {
    list_parser p;
    p.text = field_body;
    addresses.clear();
    if (!read_list(p)) {
        std::size_t end = member_end(field_body, p.member_start, p.member_in_group);
        fault.field.clear();
        fault.address = std::string(trim_white(field_body.substr(p.member_start, end - p.member_start)));
        fault.problem = p.problem;
        return false;
    }
    addresses = std::move(p.addresses);
    return true;
}

bool collect_recipients(std::string_view header_block, std::vector<std::string>& addresses,
                        address_fault& fault) {
    addresses.clear();
    std::unordered_set<std::string> seen;
    for (const header_field& field : unfold_fields(header_block)) {
        if (!names_field(field.name, "to") && !names_field(field.name, "cc") &&
            !names_field(field.name, "bcc"))
            continue;
        std::vector<std::string> found;
        if (!parse_address_list(field.body, found, fault)) {
            fault.field = field.name;
            addresses.clear();
            return false;
        }
        for (std::string& address : found) {
            std::size_t domain = domain_start(address);
            std::string key = address.substr(0, domain) + lower_case_ascii(address.substr(domain));
            if (seen.insert(std::move(key)).second)
                addresses.push_back(std::move(address));
        }
    }
    return true;
}

std::vector<host_recipients> group_by_host(const std::vector<std::string>& addresses) {
    std::vector<host_recipients> hosts;
    std::unordered_map<std::string, std::size_t> host_index; // by the domain in lower case
    for (const std::string& address : addresses) {
        std::string_view domain = std::string_view(address).substr(domain_start(address));
        auto [entry, added] = host_index.try_emplace(lower_case_ascii(domain), hosts.size());
        if (added)
            hosts.push_back({std::string(domain), {}});
        hosts[entry->second].recipients.push_back(address);
    }
    return hosts;
}
