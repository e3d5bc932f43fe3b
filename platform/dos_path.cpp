/*
 * Finds files by DOS name rules on a host that may tell upper case from lower, and keeps a compact
 * index of the names in a directory. Path lookups try the exact spelling first and list a
 * directory only when that fails, since a listing costs far more than one query. The index sends
 * each name through `parse_numbered_name`: a numbered name becomes a bit or a 16-bit value under
 * its extension, another name a hash. Adding, looking up and removing must sort names the same
 * way, or an entry would be sought where it was not put. New hashes gather in `recent` until
 * `settle_index` merges them into the sorted `hashed`.
 */
#include "platform/dos_path.h"

#include "platform/host.h"

#include <algorithm>

namespace {

// Folds ASCII letters only, whatever the locale: bytes from 0x80 up pass unchanged, so names with
// such bytes match only when those bytes are equal.
char fold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The parameter is unsigned because a plain char may be signed, and a byte such as 0xE9 would then
// be negative and fail the first test. The point is not in the set, which is how `is_dos_name`
// turns down a second one.
bool is_name_char(unsigned char c) {
    if (c >= 0x80)
        return true;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    for (const char* p = "!#$%&'()-@^_`{}~"; *p != '\0'; ++p)
        if (c == static_cast<unsigned char>(*p))
            return true;
    return false;
}

// Splits an 8.3 name into its name and extension parts.
void split_name(const std::string& name, std::string& stem, std::string& extension) {
    // The first point splits the name: "a.b.txt" gives "a" and "b.txt". "A" and "A." both give an
    // empty extension, so a caller to whom the difference matters must look for the point itself.
    std::size_t point = name.find('.');
    stem = name.substr(0, point);
    extension = point == std::string::npos ? std::string() : name.substr(point + 1);
}

// Compares one part, stem or extension. A '*' accepts at once, so whatever follows it in the
// pattern is ignored: "A*B" matches "AC". A '?' uses up a pattern position without looking at the
// part, while a literal needs a character at that position.
bool part_matches(const std::string& pattern, const std::string& part) {
    std::size_t i = 0;
    for (; i < pattern.size(); ++i) {
        char p = pattern[i];
        if (p == '*')
            return true;
        if (p == '?') {
            continue; // one character, or none once the part has ended
        }
        if (i >= part.size() || fold(p) != fold(part[i]))
            return false;
    }
    // Without a '*', the part may not outlast the pattern: "A?" gets through the loop against
    // "ABC", but 3 > 2 refuses it.
    return part.size() <= pattern.size();
}

std::string last_component(const std::string& dir) {
    std::string trimmed = dir;
    // Stops at one character so that "/" is not emptied; its last component then comes out as an
    // empty string.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Finds an entry of `dir` whose name equals `name` without regard to case.
bool find_any_case(const std::string& dir, const std::string& name, std::string& found) {
    // The first match in listing order wins; later ones must not overwrite `found`.
    bool seen = false;
    outcome listed = the_host().list_each(dir, [&](dir_entry& entry) {
        if (!seen && same_name(entry.name, name)) {
            found = std::move(entry.name);
            seen = true;
        }
    });
    // A listing that failed counts as no match even if the name had been seen, so `found` is
    // meaningful only on true.
    return listed && seen;
}

// A name that a counter's decimal text forms: an optional minus sign, digits without a leading
// zero (but "0"), within -32768 to 99,999,999 (a 16-bit counter, or a queue's job number; "-0" is
// not one), a point and 1 to 3 more characters. `number` gets the number, `extension` the folded
// characters after the point.
bool parse_numbered_name(const std::string& name, long& number, std::string& extension) {
    std::size_t point = name.find('.');
    if (point == std::string::npos || point + 1 == name.size() || name.size() - point - 1 > 3)
        return false;
    // The point found above proves that the name is not empty, so its first character can be read.
    std::size_t at = name[0] == '-' ? 1 : 0;
    // Each number must have just one spelling, as the index keeps the number and not the text:
    // "7.TXT" passes, while "07.TXT" is another file and goes to the hashes. The limits of 8
    // digits, or 5 after a minus sign, also keep `value` within a 32-bit long.
    if (point == at || point - at > (at == 1 ? 5u : 8u) || (name[at] == '0' && (point - at > 1 || at == 1)))
        return false;
    long value = 0;
    for (std::size_t i = at; i < point; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + (name[i] - '0');
    }
    value = at == 1 ? -value : value;
    // Five digits allow down to -99999, but the bitmap starts at -32768; "-40000.TXT" is therefore
    // hashed like an ordinary name.
    if (value < -32768)
        return false;
    number = value;
    extension = name.substr(point + 1);
    for (char& c : extension)
        c = fold(c);
    return true;
}

// FNV-1a over the name folded to upper case.
std::uint64_t folded_hash(const std::string& name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(fold(c));
        hash *= 1099511628211ull;
    }
    return hash;
}

// Names added one at a time wait in a short list; past this many they join the sorted ones.
constexpr std::size_t recent_limit = 512;

} // namespace

// Moves the names added since into the sorted ones, keeping one of each.
void settle_index(name_index& index) {
    if (index.recent.empty())
        return;
    // `std::inplace_merge` needs both runs sorted; `hashed` already is.
    std::sort(index.recent.begin(), index.recent.end());
    // Kept as a count, not an iterator, because the insertion may reallocate the vector. It marks
    // where the second run begins.
    std::size_t before = index.hashed.size();
    index.hashed.insert(index.hashed.end(), index.recent.begin(), index.recent.end());
    std::inplace_merge(index.hashed.begin(), index.hashed.begin() + static_cast<std::ptrdiff_t>(before),
                       index.hashed.end());
    // `index_add` looks for duplicates only in `recent`, so a hash may arrive that `hashed`
    // already has: {3, 9} and {5, 9} merge to {3, 5, 9, 9} and end as {3, 5, 9}. `index_remove`
    // relies on there being one copy.
    index.hashed.erase(std::unique(index.hashed.begin(), index.hashed.end()), index.hashed.end());
    index.recent.clear();
}

namespace {

// A group of numbers past the 16-bit range holds its members' lower 16 bits as a sorted list
// until a bitmap of the whole group (8 KiB) is the smaller of the two.
constexpr std::size_t group_list_limit = 65536 / 16;

// Where the group of `high` is in `groups` (sorted by `high`), or where it would go.
template <typename Groups> auto group_of(Groups& groups, std::uint32_t high) {
    // The result may be the end or a group with a higher `high`, so callers check both before
    // using it. As a template it serves const and non-const indexes alike.
    return std::lower_bound(groups.begin(), groups.end(), high,
                            [](const number_group& group, std::uint32_t key) { return group.high < key; });
}

bool holds_number(const numbered_names& names, long number) {
    if (number <= 32767) {
        // Shifts -32768..32767 to 0..65535. Number 12 gets slot 32780, which is bit 12 of word
        // 512.
        std::size_t slot = static_cast<std::size_t>(number + 32768);
        return (names.taken[slot / 64] >> (slot % 64) & 1u) != 0;
    }
    // 123456 splits into high 1 and low 57920. Numbers from 32768 to 65535 fall in group 0, whose
    // lower half stays unused because those numbers are in `taken`.
    auto high = static_cast<std::uint32_t>(number >> 16);
    auto low = static_cast<std::uint16_t>(number & 0xffff);
    auto group = group_of(names.wide, high);
    if (group == names.wide.end() || group->high != high)
        return false;
    // A group with a non-empty `bits` is dense and its `members` list is empty, so this test picks
    // the form to search.
    if (!group->bits.empty())
        return (group->bits[low / 64] >> (low % 64) & 1u) != 0;
    return std::binary_search(group->members.begin(), group->members.end(), low);
}

void add_number(numbered_names& names, long number) {
    if (number <= 32767) {
        std::size_t slot = static_cast<std::size_t>(number + 32768);
        names.taken[slot / 64] |= std::uint64_t{1} << (slot % 64);
        return;
    }
    auto high = static_cast<std::uint32_t>(number >> 16);
    auto low = static_cast<std::uint16_t>(number & 0xffff);
    auto group = group_of(names.wide, high);
    // Inserting at the position found keeps `wide` sorted. The returned iterator must be taken, as
    // the old one is invalid after the insertion.
    if (group == names.wide.end() || group->high != high)
        group = names.wide.insert(group, number_group{high, {}, {}});
    if (!group->bits.empty()) {
        group->bits[low / 64] |= std::uint64_t{1} << (low % 64);
        return;
    }
    auto at = std::lower_bound(group->members.begin(), group->members.end(), low);
    if (at != group->members.end() && *at == low)
        return;
    group->members.insert(at, low);
    // 4096 members of two bytes take 8 KiB, as much as the bitmap, so the switch comes with the
    // 4097th.
    if (group->members.size() > group_list_limit) {
        group->bits.assign(65536 / 64, 0);
        for (std::uint16_t member : group->members)
            group->bits[member / 64] |= std::uint64_t{1} << (member % 64);
        // Swapping with an empty vector gives the list's memory back; `clear` would keep its
        // capacity.
        std::vector<std::uint16_t>().swap(group->members);
    }
}

// Removing a number that is not held changes nothing. A dense group stays a bitmap however few
// bits remain, and an emptied group stays in `wide`, where it simply matches no number.
void remove_number(numbered_names& names, long number) {
    if (number <= 32767) {
        std::size_t slot = static_cast<std::size_t>(number + 32768);
        names.taken[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
        return;
    }
    auto high = static_cast<std::uint32_t>(number >> 16);
    auto low = static_cast<std::uint16_t>(number & 0xffff);
    auto group = group_of(names.wide, high);
    if (group == names.wide.end() || group->high != high)
        return;
    if (!group->bits.empty()) {
        group->bits[low / 64] &= ~(std::uint64_t{1} << (low % 64));
        return;
    }
    auto at = std::lower_bound(group->members.begin(), group->members.end(), low);
    if (at != group->members.end() && *at == low)
        group->members.erase(at);
}

// Any failure to identify the path gives false, not just a missing entry; `kind_of_path` tells
// these apart.
bool exists(const std::string& path) {
    file_identity info{};
    return static_cast<bool>(the_host().identify_path(path, info, false));
}

} // namespace

std::string lower_case(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool same_name(const std::string& a, const std::string& b) {
    // Folding keeps the length, so unequal sizes settle it, and the check keeps `b[i]` in range
    // below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

std::string resolve_path(const std::string& path) {
    if (path.empty() || exists(path))
        return path;
    std::string resolved;
    std::size_t at = 0;
    if (path[0] == '/') {
        resolved.push_back('/'); // (assigning "/" trips a false -Wrestrict of GCC 12 under the sanitizers)
        at = 1;
    }
    // The bound is inclusive so that a path ending in '/' gets a last round with an empty
    // component, which adds nothing and ends the loop.
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        std::string component = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // Here `resolved` is empty or ends in '/', so a component can be appended directly. With
        // "/Spool" on disk, "/spool/x" grows as "/", "/Spool", "/Spool/", "/Spool/x".
        std::string parent = resolved;
        // Empty components (doubled slashes), "." and ".." are copied as they are, without a
        // search.
        if (!component.empty() && component != "." && component != "..") {
            std::string exact = parent + component;
            std::string found;
            if (!exists(exact) && find_any_case(parent, component, found))
                component = found;
        }
        resolved += component;
        if (slash == std::string::npos)
            break;
        resolved += '/';
        at = slash + 1;
    }
    return resolved;
}

bool directory_is_lower_case(const std::string& dir) {
    std::string name = last_component(dir);
    bool lower = false;
    for (char c : name) {
        // One upper-case letter settles it, whereas a lower-case one must wait for the rest of the
        // name. A name without letters, such as "1234", ends as false.
        if (c >= 'A' && c <= 'Z')
            return false;
        if (c >= 'a' && c <= 'z')
            lower = true;
    }
    return lower;
}

std::string new_file_name(const std::string& dir, const std::string& name) {
    // An empty `dir` stays empty; adding a slash would turn a relative name into one at the root.
    std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // Without this check, an entry of another case that comes earlier in the listing could be
    // chosen over the exact one.
    if (exists(base + name))
        return name;
    std::string found;
    if (find_any_case(base, name, found))
        return found;
    return directory_is_lower_case(dir) ? lower_case(name) : name;
}

bool is_dos_name(const std::string& name) {
    std::string stem;
    std::string extension;
    split_name(name, stem, extension);
    if (stem.empty() || stem.size() > 8 || extension.size() > 3)
        return false;
    // "A." splits just like "A", so the stray point has to be caught here.
    if (name.find('.') != std::string::npos && extension.empty())
        return false;
    for (char c : stem)
        if (!is_name_char(static_cast<unsigned char>(c)))
            return false;
    for (char c : extension)
        if (!is_name_char(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool dos_name_matches(const std::string& pattern, const std::string& name) {
    std::string pattern_stem;
    std::string pattern_extension;
    std::string stem;
    std::string extension;
    split_name(pattern, pattern_stem, pattern_extension);
    split_name(name, stem, extension);
    // Matching by parts explains "*": its extension pattern is empty and fits only names without
    // an extension, while "*.*" also fits "README", as '*' accepts an empty part.
    return part_matches(pattern_stem, stem) && part_matches(pattern_extension, extension);
}

path_kind kind_of_path(const std::string& path) {
    file_identity info{};
    outcome found = the_host().identify_path(path, info, true);
    // Only a definite `missing` is reported as such; a path that fails for another reason counts
    // as `other`.
    if (!found)
        return found == outcome_kind::missing ? path_kind::missing : path_kind::other;
    return info.kind == file_kind::directory ? path_kind::directory : path_kind::other;
}

bool find_files(const std::string& dir, const std::string& pattern, std::vector<std::string>& names) {
    names.clear();
    std::string base = as_directory(dir);
    // Only the names that match are kept, not the whole listing.
    outcome listed = the_host().list_each(dir, [&](dir_entry& entry) {
        // The tests on the name come first, so that only matching entries have their type checked.
        if (entry.name[0] == '.' || !is_dos_name(entry.name) || !dos_name_matches(pattern, entry.name))
            return;
        if (is_regular_entry(base, entry))
            names.push_back(std::move(entry.name));
    });
    // A listing that broke off may have added some names; they are dropped so that a partial
    // result is not taken for a full one.
    if (!listed)
        names.clear();
    return static_cast<bool>(listed);
}

bool index_directory(const std::string& dir, name_index& index) {
    index = name_index{};
    outcome listed = the_host().list_each(dir, [&](dir_entry& entry) { index_add(index, entry.name); });
    // Fewer than `recent_limit` hashes may still be waiting; this sorts them in. After a failed
    // listing the index is partial, and a name absent from it proves nothing.
    settle_index(index);
    return static_cast<bool>(listed);
}

void index_entries(const std::vector<dir_entry>& entries, name_index& index) {
    index = name_index{};
    for (const dir_entry& entry : entries)
        index_add(index, entry.name);
    settle_index(index);
}

bool index_holds(const name_index& index, const std::string& name) {
    long number = 0;
    std::string extension;
    if (parse_numbered_name(name, number, extension)) {
        for (const numbered_names& names : index.numbered)
            if (names.extension == extension)
                return holds_number(names, number);
        // No set for this extension means that no such number was added; `index_add` does not put
        // numbered names among the hashes, so they need no search.
        return false;
    }
    std::uint64_t hash = folded_hash(name);
    return std::binary_search(index.hashed.begin(), index.hashed.end(), hash) ||
           std::find(index.recent.begin(), index.recent.end(), hash) != index.recent.end();
}

void index_add(name_index& index, const std::string& name) {
    long number = 0;
    std::string extension;
    if (parse_numbered_name(name, number, extension)) {
        numbered_names* names = nullptr;
        for (numbered_names& candidate : index.numbered)
            if (candidate.extension == extension)
                names = &candidate;
        if (names == nullptr) {
            // 1024 words make the 65,536 bits that the slot arithmetic expects. They are allocated
            // with the extension's first number, even one past the 16-bit range.
            index.numbered.push_back(numbered_names{extension, std::vector<std::uint64_t>(65536 / 64), {}});
            // Taken after the insertion, which may move the elements.
            names = &index.numbered.back();
        }
        add_number(*names, number);
        return;
    }
    std::uint64_t hash = folded_hash(name);
    // Searches just the short list; a copy already in `hashed` is dropped when the lists merge.
    // Merging once per 512 names avoids shifting the large vector for each one.
    if (std::find(index.recent.begin(), index.recent.end(), hash) != index.recent.end())
        return;
    index.recent.push_back(hash);
    if (index.recent.size() >= recent_limit)
        settle_index(index);
}

void index_remove(name_index& index, const std::string& name) {
    long number = 0;
    std::string extension;
    if (parse_numbered_name(name, number, extension)) {
        for (numbered_names& names : index.numbered)
            if (names.extension == extension)
                remove_number(names, number);
        return;
    }
    std::uint64_t hash = folded_hash(name);
    // The hash can be in both lists at once, so both are cleared; otherwise the name would still
    // seem present.
    std::erase(index.recent, hash);
    auto at = std::lower_bound(index.hashed.begin(), index.hashed.end(), hash);
    if (at != index.hashed.end() && *at == hash)
        index.hashed.erase(at);
}
