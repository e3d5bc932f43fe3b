#include "outbound/hold_message.h"

#include "common/console_log.h"
#include "platform/dos_path.h"
#include "platform/host.h"
#include "platform/text_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr std::size_t shown_limit = 72; // of a Subject or a recipient field in the notice
constexpr int notice_numbers = 9999;    // HELD1.CNM to HELD9999.CNM: 8.3 names
constexpr int held_copies = 9999;       // A.TXT, then A-2.TXT to A-9999.TXT

void report(run_state& state, const std::string& text) {
    report_line(state, "pmtoka: " + text);
}

std::string cause_of(const outcome& result) {
    return result ? std::string() : ": " + describe(result);
}

// Opens the directory `path` for our files in it (hidden temporaries ".pmtoka-...").
outcome open_our_directory(open_directory& dir, const std::string& path) {
    outcome opened = the_host().open_dir(path, dir);
    dir.temp_prefix = ".pmtoka-";
    return opened;
}

// The names in `path`, folded, for telling which are taken in any letter case.
outcome index_listing(const std::string& path, name_index& names) {
    std::vector<dir_entry> entries;
    outcome listed = the_host().list(path, entries);
    if (listed)
        index_entries(entries, names);
    return listed;
}

// What the notice quotes of the message's header: one line, no control characters (a line
// break would add a field of its own), at most `shown_limit` bytes.
std::string shown(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    std::size_t begin = text.find_first_not_of(' ');
    std::size_t end = text.find_last_not_of(' ');
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    return text.size() <= shown_limit ? text : text.substr(0, shown_limit) + "...";
}

struct message_facts {
    std::string subject;
    std::string to;
    std::string cc;
};

// The value of the header line `line` when it begins the field `field` ("subject:"), in any
// letter case.
bool field_value(const std::string& line, const char* field, std::string& value) {
    std::size_t length = std::strlen(field);
    if (line.size() < length || lower_case(line.substr(0, length)) != field)
        return false;
    if (value.empty())
        value = shown(line.substr(length));
    return true;
}

// The Subject and the first recipients, from the message's header (up to its first empty line).
message_facts read_facts(const std::string& path) {
    message_facts facts;
    text_stream in;
    if (!open_text(in, path, text_mode::read, symbolic_links::refused))
        return facts;
    std::string line;
    char piece[256];
    for (std::size_t got; (got = read_piece(in, piece, sizeof piece)) > 0;) {
        line.append(piece, got);
        if (line.back() != '\n' && line.size() < 4096)
            continue;
        if (line == "\n")
            break;
        field_value(line, "subject:", facts.subject) || field_value(line, "to:", facts.to) ||
            field_value(line, "cc:", facts.cc);
        line.clear();
    }
    return facts;
}

// "Sun, 20 Dec 2026 19:30:00 +0000", the local time as mail headers give it. The offset is worked
// out from the local and the universal time rather than taken from "%z", which some C libraries
// fill with the zone's name. (The calendar calls share one buffer: pmtoka runs one thread.)
std::string mail_date() {
    long long ns = 0;
    std::time_t now = the_host().clock_now(ns) ? static_cast<std::time_t>(ns / 1000000000LL) : std::time_t{};
    const std::tm* found = std::localtime(&now);
    if (found == nullptr)
        return {};
    std::tm local = *found;
    found = std::gmtime(&now);
    if (found == nullptr)
        return {};
    std::tm universal = *found;
    // The two are at most a day apart: a later year or day of the year is the next day.
    int day = local.tm_year != universal.tm_year ? (local.tm_year > universal.tm_year ? 1 : -1)
                                                 : local.tm_yday - universal.tm_yday;
    int minutes = day * 1440 + (local.tm_hour - universal.tm_hour) * 60 + local.tm_min - universal.tm_min;
    char text[64] = "";
    if (std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &local) == 0)
        return {};
    int offset = minutes < 0 ? -minutes : minutes;
    char zone[16];
    std::snprintf(zone, sizeof zone, " %c%02d%02d", minutes < 0 ? '-' : '+', offset / 60 % 100, offset % 60);
    return std::string(text) + zone;
}

// A new file is the directory's: its group (its owner too, run as root, so that the service
// account and the desktop user can both use it), read and write for owner and group.
void give_to_directory(const host_file& file, const file_identity& dir, unsigned mode) {
    if (the_host().privileged())
        the_host().set_owner(file, dir.owner, dir.group);
    else
        the_host().set_owner(file, -1, dir.group); // not a member: the umask's group
    the_host().set_mode(file, mode);               // best effort: the file is complete either way
}

struct held_place {
    std::string gateway_shown; // the gateway directory as the texts name it, ending in a separator
    std::string hold_path;     // ending in a separator
    std::string held_name;
};

std::string notice_text(const run_state& state, const std::string& name, const message_facts& facts,
                        const std::string& reason, const held_place& place) {
    std::string to = facts.to.empty() ? "(none)" : facts.to;
    std::string text = "From: Mail gateway <pmtoka@" + state.host_name + ">\n" +
                       "To: " + state.sender_address + "\n" + "Date: " + mail_date() + "\n" +
                       "Subject: Not sent: " + (facts.subject.empty() ? name : facts.subject) + "\n\n";
    text += "Your message could not be sent: the mail gateway holds it.\n\n";
    text += "  Message:  " + name + " (in " + place.gateway_shown + ")\n";
    if (!facts.subject.empty())
        text += "  Subject:  " + facts.subject + "\n";
    text += "  To:       " + to + "\n";
    if (!facts.cc.empty())
        text += "  Cc:       " + facts.cc + "\n";
    text += "  Reason:   it " + reason + "\n";
    text += "  Kept as:  " + place.hold_path + place.held_name + "\n\n";
    text += "Nothing of it was sent to anybody. To send it, mend the held file (or write the\n"
            "message again), then move it back into the gateway directory " +
            place.gateway_shown +
            ";\n"
            "the next run sends it. To drop it, delete the held file.\n";
    return text;
}

// Puts the notice in the user's new mail as HELD<n>.CNM, on disk before the message moves:
// written whole where no reader looks, flushed, named without replacing anything, and the
// directory flushed. The inbound gateway only ever makes numbered names, so the two never meet.
// False (and said) when it could not be written; false quietly without PMAIL or $PMAIL/<user>.
bool write_notice(run_state& state, const std::string& text, std::string& notice_path) {
    const char* pmail = std::getenv("PMAIL");
    if (pmail == nullptr || *pmail == '\0')
        return false;
    std::string user_path = resolve_path(as_directory(resolve_path(pmail)) + state.user_name);
    if (kind_of_path(user_path) != path_kind::directory)
        return false;
    open_directory dir;
    file_identity info;
    name_index names;
    outcome opened = open_our_directory(dir, user_path);
    if (opened)
        opened = the_host().identify(dir.file, info);
    if (opened)
        opened = index_listing(dir.path, names);
    if (!opened) {
        report(state, "Unable to write a notice in " + user_path + cause_of(opened));
        return false;
    }
    bool lower = directory_is_lower_case(user_path);
    pending_file file;
    outcome begun = the_host().begin_file(dir, file, 0660);
    if (!begun) {
        report(state, "Unable to write a notice in " + dir.path + cause_of(begun));
        return false;
    }
    give_to_directory(file.file, info, 0660);
    text_stream out; // the notice's handle is the stream's from here on
    adopt_text(out, std::move(file.file), dir.path + "HELD.CNM", text_mode::write);
    bool written = write_text(out, text) && sync_text(out);
    outcome saved = written ? outcome{} : out.failure;
    bool published = false;
    for (int n = 1; written && !published && n <= notice_numbers; ++n) {
        std::string name = "HELD" + std::to_string(n) + ".CNM";
        if (lower)
            name = lower_case(name);
        if (index_holds(names, name))
            continue;
        saved = the_host().publish(dir, file, out.file, name);
        published = static_cast<bool>(saved);
        if (published)
            notice_path = dir.path + name;
        else if (saved != outcome_kind::exists)
            break;
    }
    // Named, but perhaps not yet on disk: the run's texts tell all the same.
    if (outcome durable; published && !(durable = the_host().make_durable(dir)))
        report(state, "Unable to flush " + dir.path + cause_of(durable));
    if (!published) {
        discard_text(out);
        the_host().abandon(dir, file);
        // Every name taken when the directory was listed, or taken since.
        bool all_taken = written && (saved == outcome_kind::ok || saved == outcome_kind::exists);
        report(state, "Unable to write a notice in " + dir.path +
                          (all_taken ? std::string(": every name from HELD1.CNM to HELD") +
                                           std::to_string(notice_numbers) + ".CNM is taken"
                                     : cause_of(saved)));
        return false;
    }
    close_text(out); // flushed already: the notice is complete on disk
    return true;
}

// Opens the hold directory, made on first use as the gateway directory is (its owner, group and
// permissions) and durable at once. Empty when it can be used, else why not.
std::string open_hold_directory(open_directory& gateway, open_directory& hold) {
    std::string path = hold_directory_of(gateway.path);
    if (path.empty())
        return "the gateway directory has no name";
    file_identity gateway_info;
    if (outcome known = the_host().identify(gateway.file, gateway_info); !known)
        return "unable to read " + gateway.path + cause_of(known);
    std::string bare = path.substr(0, path.size() - 1);
    bool made = false;
    outcome opened = open_our_directory(hold, path);
    if (!opened) {
        if (opened != outcome_kind::missing)
            return "unable to open it" + cause_of(opened);
        outcome created = the_host().make_directory(bare, 0700);
        if (!created && created != outcome_kind::exists)
            return "unable to make it" + cause_of(created);
        made = true;
        if (opened = open_our_directory(hold, path); !opened)
            return "unable to open it" + cause_of(opened);
    }
    file_identity hold_info;
    if (outcome known = the_host().identify(hold.file, hold_info); !known)
        return "unable to read it" + cause_of(known);
    if (made) {
        give_to_directory(hold.file, gateway_info, gateway_info.mode);
        // Its name in the gateway directory's parent on disk.
        open_directory parent;
        outcome durable = the_host().open_dir(directory_of(bare), parent);
        if (durable)
            durable = the_host().make_durable(parent);
        if (!durable)
            return "unable to flush it" + cause_of(durable);
    }
    // Moved, never copied: a message is either here or there, whatever happens.
    if (hold_info.volume != gateway_info.volume)
        return "it is on another file system";
    return {};
}

// `name`, or with a number added before its extension where the hold directory has it already
// in any letter case (a held message is never replaced).
std::string held_name(const std::string& name, int copy) {
    if (copy <= 1)
        return name;
    std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    return stem + "-" + std::to_string(copy) + extension;
}

int first_free_copy(const std::string& name, const name_index& held, int from) {
    for (int copy = from; copy <= held_copies; ++copy)
        if (!index_holds(held, held_name(name, copy)))
            return copy;
    return 0;
}

} // namespace

std::string hold_directory_of(const std::string& gateway_path) {
    std::string bare = gateway_path;
    // Separators only ("C:" ends like a directory on Windows, and is a root).
    while (ends_in_separator(bare) && (bare.back() == '/' || bare.back() == path_separator()))
        bare.pop_back();
    // The gateway directory's own name: none for a root ("/", "C:\\"), nor for "." or "..".
    std::string name = bare.substr(directory_of(bare).size());
    if (name.empty() || name == "." || name == "..")
        return {};
    return as_directory(bare + ".held");
}

void hold_refused_message(run_state& state, open_directory& gateway, const std::string& name,
                          const file_identity& identity, const std::string& reason) {
    std::string input_path = gateway.path + name;
    open_directory hold;
    std::string problem = open_hold_directory(gateway, hold);
    name_index held;
    if (outcome listed; problem.empty() && !(listed = index_listing(hold.path, held)))
        problem = "unable to list it" + cause_of(listed);
    int copy = problem.empty() ? first_free_copy(name, held, 1) : 0;
    if (problem.empty() && copy == 0)
        problem = "it holds too many messages of that name";
    if (!problem.empty()) {
        report(state, input_path + " " + reason + ", left in place (unable to hold it in " +
                          hold_directory_of(gateway.path) + ": " + problem + ")");
        note_left(state, input_path, reason);
        return;
    }
    // Only the file that was read is moved: one put in its place since waits for the next run.
    file_identity now;
    if (!the_host().identify_in(gateway, name, now) || !same_file(now, identity)) {
        report(state, input_path + " changed while it was read, left for the next run");
        note_left(state, input_path, "changed while it was read");
        return;
    }

    message_facts facts = read_facts(input_path);
    held_place place{gateway.path, hold.path, held_name(name, copy)};
    std::string notice_path;
    bool told = write_notice(state, notice_text(state, name, facts, reason, place), notice_path);
    report(state, input_path + " " + reason + ", held as " + hold.path + place.held_name +
                      (told ? ", notice in " + notice_path : ""));
    note_left(state, input_path, reason + ", held as " + hold.path + place.held_name);

    for (outcome moved; !(moved = the_host().move(gateway, name, hold, place.held_name));) {
        outcome error = moved;
        index_add(held, place.held_name); // appeared since the listing
        copy = error == outcome_kind::exists ? first_free_copy(name, held, copy + 1) : 0;
        if (copy == 0) {
            report(state,
                   "Unable to move " + input_path + " to " + hold.path + cause_of(error) + ", left in place");
            return;
        }
        place.held_name = held_name(name, copy);
        report(state, input_path + " is held as " + hold.path + place.held_name + " instead");
    }
    // Until both directories are on disk a power cut may bring the message back: then the next
    // run holds it again, and tells again.
    outcome durable = the_host().make_durable(hold);
    if (durable)
        durable = the_host().make_durable(gateway);
    if (!durable)
        report(state, "Unable to flush " + hold.path + " and " + gateway.path + cause_of(durable));
}
