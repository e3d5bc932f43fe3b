/*
 * Keeps a text record in the gateway directory of the message files already handed on and the job
 * numbers each was given. read_sent_record checks the file before parse_sent_record turns its
 * lines into entries. start_sent_record makes a new file holding the carried entries, and
 * restart_sent_record empties the open one for the same purpose. Later entries are gathered with
 * append_sent_entry and written by record_sent_batch, whose closing "synced" line makes them
 * count. The writers share record.size as the offset of the next write and leave the cause of a
 * failure in the record.
 */
#include "outbound/sent_record.h"

#include <algorithm>

namespace {

const char record_name[] = ".pmtoka.progress";
// The text must begin with exactly these bytes, or parse_sent_record returns no entries at all.
const char record_head[] = "pmtoka progress\n";
constexpr long highest_job = 999999999; // what earlier versions numbered up to

// Appended piece by piece: GCC 12 takes a literal + temporary string for an overlapping copy.
void append_entry_line(std::string& line, const sent_entry& entry) {
    // The order of the fields must match parse_entry. Volume 5, inode 77, birth 0, size 1200,
    // modified 40, changed 41, jobs 12 and 13 and name A.TXT give "sent 5 77 0 1200 40 41 12,13
    // A.TXT".
    const file_identity& id = entry.identity;
    line += "sent ";
    line += std::to_string(id.volume);
    line += ' ';
    line += std::to_string(id.inode);
    for (long long number : {id.birth_ns, id.size, id.modified_ns, id.changed_ns}) {
        line += ' ';
        line += std::to_string(number);
    }
    line += ' ';
    for (std::size_t i = 0; i < entry.jobs.size(); ++i) {
        if (i > 0)
            line += ',';
        line += std::to_string(entry.jobs[i]);
    }
    line += ' ';
    // The name comes last because it may hold blanks: the parser takes the whole rest of the line
    // for it.
    line += entry.name;
    line += '\n';
}

// The next word of `text` (up to a blank or the end), taken off its front.
std::string_view take_word(std::string_view& text) {
    std::size_t end = std::min(text.find(' '), text.size());
    std::string_view word = text.substr(0, end);
    // The blank goes with the word. Two blanks in a row therefore give an empty word, which the
    // number parsers refuse.
    text.remove_prefix(end < text.size() ? end + 1 : end);
    return word;
}

// Digits only, without overflow: false for anything else or a value above `highest`.
bool parse_unsigned(std::string_view word, unsigned long long highest, unsigned long long& value) {
    if (word.empty() || word.size() > 20)
        return false;
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With highest 25 and value 2, digit 5
        // passes (20 / 10 = 2) and digit 6 fails (19 / 10 = 1). The subtraction needs a highest of
        // at least 9.
        if (value > (highest - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// The magnitude is capped at the largest long long, so negating it cannot overflow; the one value
// below that range is refused. A lone "-" leaves an empty word and fails.
bool parse_signed(std::string_view word, long long& value) {
    bool negative = !word.empty() && word[0] == '-';
    unsigned long long magnitude = 0;
    if (!parse_unsigned(negative ? word.substr(1) : word, 9223372036854775807ULL, magnitude))
        return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// Accepts 1 to highest_job, which fits even a 32-bit long; job is left alone on failure.
bool parse_job(std::string_view word, long& job) {
    unsigned long long value = 0;
    if (!parse_unsigned(word, static_cast<unsigned long long>(highest_job), value) || value == 0)
        return false;
    job = static_cast<long>(value);
    return true;
}

// "sent <volume> <inode> <birth> <size> <modified> <changed> <job>[,<job>...] <name>"
bool parse_entry(std::string_view line, sent_entry& entry) {
    if (take_word(line) != "sent")
        return false;
    file_identity& id = entry.identity;
    // Each take_word moves the line on, and || runs left to right, so the order of these calls is
    // the order of the fields. A failure leaves the entry partly filled.
    if (!parse_unsigned(take_word(line), ~0ULL, id.volume) ||
        !parse_unsigned(take_word(line), ~0ULL, id.inode) || !parse_signed(take_word(line), id.birth_ns) ||
        !parse_signed(take_word(line), id.size) || !parse_signed(take_word(line), id.modified_ns) ||
        !parse_signed(take_word(line), id.changed_ns))
        return false;
    std::string_view jobs = take_word(line);
    entry.jobs.clear();
    // For "12,13" the first comma is at 2, giving 12, and the next search starts at 3 and takes
    // the rest, 13. A trailing comma leaves an empty word, which fails the whole entry.
    for (std::size_t at = 0;;) {
        std::size_t comma = jobs.find(',', at);
        long job = 0;
        if (!parse_job(jobs.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at),
                       job) ||
            entry.jobs.size() >= 100000)
            return false;
        entry.jobs.push_back(job);
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    // The name of a message file in the gateway directory: nothing that reaches elsewhere.
    if (entry.jobs.empty() || line.empty() || line.size() > 255 || line == "." || line == ".." ||
        line.find('/') != std::string_view::npos || line.find('\0') != std::string_view::npos)
        return false;
    entry.name.assign(line);
    return true;
}

// Keeps why the record failed last, for the run's texts.
bool fail_record(sent_record& record, const outcome& result) {
    // The result is false in every case, so callers can note the cause and fail in one statement.
    record.failure = result;
    record.failed = true;
    return false;
}

bool write_text_to(sent_record& record, const std::string& text) {
    if (!record.file)
        return fail_record(record, outcome{outcome_kind::failed, 0});
    outcome written = the_host().write(record.file, text.data(), text.size(), record.size);
    if (!written)
        return fail_record(record, written);
    // Moves on only after a successful write, so the next write after a failure starts at the same
    // offset.
    record.size += static_cast<long long>(text.size());
    return true;
}

bool flush_record(sent_record& record) {
    outcome flushed = the_host().flush(record.file);
    return flushed ? true : fail_record(record, flushed);
}

std::string record_start(const std::string& boot, const std::vector<sent_entry>& carried) {
    std::string text = std::string(record_head) + "boot " + boot + "\n";
    for (const sent_entry& entry : carried)
        append_entry_line(text, entry);
    // Without this line the parser would drop the carried entries as an unfinished batch.
    if (!carried.empty())
        text += "synced\n";
    return text;
}

} // namespace

// Entries wait in unsynced until a "synced" line moves them over; those still waiting at the end
// are dropped without being called damage. Withdrawals are gathered on the way and applied last,
// so their place among the lines does not matter.
std::vector<sent_entry> parse_sent_record(std::string_view text, bool& damaged) {
    damaged = false;
    std::vector<sent_entry> synced;
    std::vector<sent_entry> unsynced;
    std::string_view head(record_head);
    if (text.substr(0, head.size()) != head) {
        // An empty text is a record with nothing written yet, not a damaged one.
        damaged = !text.empty();
        return synced;
    }
    std::vector<long> withdrawn;
    for (std::string_view rest = text.substr(head.size()); !rest.empty();) {
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            damaged = true; // a line cut short by the end of a run: not written whole
            break;
        }
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        sent_entry entry;
        long job = 0;
        if (line.substr(0, 5) == "boot ") {
            continue; // who wrote it: only for reading by eye
        } else if (line == "synced") {
            synced.insert(synced.end(), unsynced.begin(), unsynced.end());
            unsynced.clear();
        } else if (line.substr(0, 5) == "back " && parse_job(line.substr(5), job)) {
            withdrawn.push_back(job);
        } else if (parse_entry(line, entry)) {
            unsynced.push_back(std::move(entry));
        } else {
            // A bad line is passed over alone, and the whole entries around it still count.
            damaged = true;
        }
    }
    // One withdrawn job drops its whole entry: after "back 13", an entry with jobs 12,13 is gone,
    // and its message no longer counts as sent.
    std::erase_if(synced, [&](const sent_entry& entry) {
        return std::any_of(entry.jobs.begin(), entry.jobs.end(), [&](long job) {
            return std::find(withdrawn.begin(), withdrawn.end(), job) != withdrawn.end();
        });
    });
    return synced;
}

sent_record_found read_sent_record(const open_directory& gateway) {
    sent_record_found found;
    host_file file;
    outcome opened = the_host().open_read_in(gateway, record_name, file, read_share::any, false);
    file_identity info;
    // Asks the open file, not the name, so the checks below concern the very file that is read.
    if (opened)
        opened = the_host().identify(file, info);
    else if (opened == outcome_kind::not_a_file &&
             the_host().identify_path(gateway.path + record_name, info, false))
        opened = outcome{}; // told apart below by its kind
    if (!opened) {
        if (opened == outcome_kind::missing)
            return found;
        found.state = record_state::unusable;
        found.problem = "cannot be read: " + describe(opened);
        return found;
    }
    file_identity directory;
    long user = the_host().effective_user();
    bool owner_known = static_cast<bool>(the_host().identify(gateway.file, directory));
    // Preset for the refusals below; only a directory, a failed read or a successful one changes
    // it.
    found.state = record_state::ignored;
    if (info.kind == file_kind::link) {
        found.problem = "is a symbolic link";
    } else if (info.kind == file_kind::directory) {
        found.state = record_state::unusable;
        found.problem = "is a directory";
    } else if (info.kind != file_kind::regular || !file) {
        // The second test catches a name that could not be opened as a file but was identified by
        // its path: there is nothing to read from.
        found.problem = "is not a file";
    } else if (info.links > 1) {
        found.problem = "has more than one name (a hard link)";
    } else if (info.owner != user && !(owner_known && info.owner == directory.owner)) {
        // Ours is written by this account, or by root for the directory's owner.
        found.problem = "belongs to another account (user " + std::to_string(info.owner) + ")";
    } else if (info.size > static_cast<long long>(sent_record_limit)) {
        found.problem = "is too big (" + std::to_string(info.size) + " bytes)";
    } else {
        std::string text;
        char block[8192];
        for (std::size_t got = 1; text.size() <= sent_record_limit;) {
            outcome read = the_host().read(file, block, sizeof block, -1, got);
            if (!read) {
                found.state = record_state::unusable;
                found.problem = "cannot be read: " + describe(read);
                return found;
            }
            if (got == 0)
                break;
            text.append(block, got);
        }
        // The size was checked earlier, but the file may have grown since; the loop stops once it
        // has passed the limit.
        if (text.size() > sent_record_limit) {
            found.problem = "is too big";
            return found;
        }
        bool damaged = false;
        found.entries = parse_sent_record(text, damaged);
        // A damaged record still counts as read: its good entries are returned together with the
        // problem text.
        found.state = record_state::read;
        if (damaged)
            found.problem = "holds lines that are not whole entries, passed over";
    }
    return found;
}

bool start_sent_record(open_directory& gateway, sent_record& record, const std::string& boot,
                       const std::vector<sent_entry>& carried) {
    // Clears what an earlier use left behind, so that writing starts at offset 0 with no old
    // failure noted.
    close_file(record.file);
    record.size = 0;
    record.failed = false;
    record.failure = outcome{};
    // A new file of its own: whatever has the name (an earlier record, or a link or a second name of
    // another file planted there) is removed first, never opened.
    outcome removed = the_host().remove(gateway, record_name);
    if (!removed && removed != outcome_kind::missing)
        return fail_record(record, removed);
    outcome created = the_host().create_new(gateway, record_name, 0600, record.file);
    if (!created)
        return fail_record(record, created);
    // Run as root, the record is left to the directory's owner, whose runs read it next.
    file_identity directory;
    if (the_host().privileged() && the_host().identify(gateway.file, directory) && directory.owner != 0)
        the_host().set_owner(record.file, directory.owner, -1); // best effort
    std::string text = record_start(boot, carried);
    // Carried entries are flushed at once because the record that held them has just been removed.
    // With none carried, losing the opening lines loses no entry.
    if (!write_text_to(record, text) || (!carried.empty() && !flush_record(record)))
        return false;
    // Its name on disk before anything relies on it.
    outcome durable = the_host().make_durable(gateway);
    return durable ? true : fail_record(record, durable);
}

// Reuses the open file under its existing name, so the directory needs no make_durable here.
// Unlike start_sent_record, it does not clear an earlier failure.
bool restart_sent_record(sent_record& record, const std::string& boot,
                         const std::vector<sent_entry>& carried) {
    if (!record.file)
        return fail_record(record, outcome{outcome_kind::failed, 0});
    outcome emptied = the_host().truncate(record.file, 0);
    if (!emptied)
        return fail_record(record, emptied);
    // Must follow the truncation: at the old offset the new text would begin beyond the end of the
    // emptied file.
    record.size = 0;
    return write_text_to(record, record_start(boot, carried)) && (carried.empty() || flush_record(record));
}

// Only adds to the caller's text; nothing reaches the file before record_sent_batch.
void append_sent_entry(std::string& text, const sent_entry& entry) {
    append_entry_line(text, entry);
}

// The closing line goes last in the same write, so a batch cut short lacks it and is not counted
// when read. The caller's text is not emptied here; reusing it as it stands would record the same
// entries again.
bool record_sent_batch(sent_record& record, std::string& entries) {
    entries += "synced\n";
    return write_text_to(record, entries) && flush_record(record);
}

// Takes effect without a "synced" line after it, since the parser gathers withdrawals separately.
bool withdraw_sent_job(sent_record& record, long job) {
    return write_text_to(record, "back " + std::to_string(job) + "\n") && flush_record(record);
}

outcome remove_sent_record(open_directory& gateway, sent_record& record) {
    close_file(record.file); // what matters now is that the record goes
    outcome removed = the_host().remove(gateway, record_name);
    // A record that is already gone counts as removed.
    if (!removed && removed != outcome_kind::missing)
        return removed;
    return the_host().make_durable(gateway);
}
