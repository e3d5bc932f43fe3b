// DOS names on a POSIX host. The host separator '/' plays the part of the DOS backslash. DOS names
// are case-insensitive: an existing file or directory is found whatever the case of its name on
// disk (an exact spelling wins), and a new file takes the case that the directory's own name uses.
#pragma once

#include "platform/host.h"

#include <cstdint>
#include <string>
#include <vector>

// The path of an existing entry with each component spelt as on disk: components whose exact
// spelling is missing are matched without regard to case. Components that match nothing are
// kept as given (opening them then fails as it should).
std::string resolve_path(const std::string& path);

// The name under which a new file `name` is created in the directory `dir` (resolved, with or
// without a trailing '/'): an existing entry of another case is used as it is; otherwise, when
// the directory's own name has lower-case letters and no upper-case ones (a Unix-style tree such
// as spool/mqueue), the name in lower case; otherwise the name as given.
std::string new_file_name(const std::string& dir, const std::string& name);
// Just the case rule for a directory whose own name is `dir_name`.
bool directory_is_lower_case(const std::string& dir);
std::string lower_case(std::string text);
bool same_name(const std::string& a, const std::string& b); // case-insensitive, ASCII

// A valid DOS 8.3 file name: 1 to 8 name characters, optionally a point and 1 to 3 more.
bool is_dos_name(const std::string& name);
// DOS wild-card matching of an 8.3 name: '*' fills the rest of the name or extension part, '?'
// matches one character (or none at the end of a part); case-insensitive.
bool dos_name_matches(const std::string& pattern, const std::string& name);

// What a path names, when a directory or a file could not be opened: a missing one (a mistyped
// variable, or nothing there yet) is told from one that exists and cannot be read.
enum class path_kind { missing, directory, other };
path_kind kind_of_path(const std::string& path);

// The DOS directory search with search attribute 0: the regular files of `dir` (no directories,
// links or devices), not hidden (a leading point), with valid 8.3 names matching `pattern`, in the
// order the directory yields them. False if the directory cannot be read.
bool find_files(const std::string& dir, const std::string& pattern, std::vector<std::string>& names);

// The names in a directory, folded to one case: one listing answers "is there an entry of this
// name in any case" for a whole run. Numbered names (the decimal text of a 16-bit counter or of a
// job number up to 99,999,999, a point and an extension of up to three characters, such as
// "12.CNM" or "123456.TXT") keep no text: those of the 16-bit range take one bit each, those
// past it two bytes each in a group of 65,536 numbers (a bit each once the group is dense), so
// that a crowded queue keeps the index small.
struct number_group {
    std::uint32_t high = 0;               // the numbers' upper bits
    std::vector<std::uint16_t> members;   // their lower 16 bits, sorted, while the group is sparse
    std::vector<std::uint64_t> bits = {}; // one bit each once it is dense
};
struct numbered_names {
    std::string extension;               // folded, without the point
    std::vector<std::uint64_t> taken;    // bit n + 32768 for the number n of the 16-bit range
    std::vector<number_group> wide = {}; // the numbers past it, by `high`
};
// Every other name is kept as a 64-bit hash of its folded text, 8 bytes a name (two different
// names that share a hash, a chance of about one in 10^9 in a directory of 100,000, only make a
// free name look taken): sorted, with the few added since in a short list beside them.
struct name_index {
    std::vector<std::uint64_t> hashed; // sorted
    std::vector<std::uint64_t> recent; // added since, at most a few hundred
    std::vector<numbered_names> numbered;
};
bool index_directory(const std::string& dir, name_index& index);
// The same from a listing already made.
void index_entries(const std::vector<dir_entry>& entries, name_index& index);
bool index_holds(const name_index& index, const std::string& name);
void index_add(name_index& index, const std::string& name);
// After many index_add calls (a listing handed over entry by entry): the names join the sorted
// ones at once.
void settle_index(name_index& index);
// For an entry that has been removed.
void index_remove(name_index& index, const std::string& name);
