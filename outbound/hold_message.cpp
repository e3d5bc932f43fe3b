#include "outbound/hold_message.h"

#include "common/console_log.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"
#include "platform/text_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr std::size_t shown_limit = 72; // of a Subject or a recipient field in the notice
constexpr int notice_numbers = 9999;    // HELD1.CNM to HELD9999.CNM: 8.3 names
constexpr int held_copies = 9999;       // A.TXT, then A-2.TXT to A-9999.TXT

void report(run_state& state, const std::string& text) {
    report_line(state, "pmtoka: " + text);
}

std::string cause_of(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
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

// "Sun, 20 Dec 2026 19:30:00 +0000", the local time as mail headers give it.
std::string mail_date() {
    long long ns = 0;
    std::time_t now = host_clock_now(ns) ? static_cast<std::time_t>(ns / 1000000000LL) : std::time_t{};
    std::tm local{};
    char text[64] = "";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &local);
    return text;
}

// A new file is the directory's: its group (its owner too, run as root, so that the service
// account and the desktop user can both use it), read and write for owner and group.
void give_to_directory(int fd, const struct stat& dir, unsigned mode) {
    if (host_effective_user() == 0)
        host_set_owner(fd, static_cast<long>(dir.st_uid), static_cast<long>(dir.st_gid));
    else
        host_set_owner(fd, -1, static_cast<long>(dir.st_gid)); // not a member: the umask's group
    host_set_mode(fd, mode);                                   // best effort: the file is complete either way
}

struct held_place {
    std::string gateway_shown; // the gateway directory as the texts name it, ending in '/'
    std::string hold_path;     // ending in '/'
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
    std::string user_path = resolve_path(resolve_path(pmail) + "/" + state.user_name);
    if (kind_of_path(user_path) != path_kind::directory)
        return false;
    open_directory dir;
    struct stat info {};
    name_index names;
    if (!open_directory_at(dir, user_path, ".pmtoka-") || host_fstat(dir.fd, &info) != 0 ||
        !index_directory(dir.path, names)) {
        report(state, "Unable to write a notice in " + user_path + cause_of(errno));
        return false;
    }
    bool lower = directory_is_lower_case(user_path);
    pending_file file;
    if (!begin_file(dir, file, 0660)) {
        report(state, "Unable to write a notice in " + dir.path + cause_of(errno));
        return false;
    }
    give_to_directory(file.fd.get(), info, 0660);
    text_stream out; // the notice's descriptor is the stream's from here on
    adopt_text(out, file.fd.release(), dir.path + "HELD.CNM", text_mode::write);
    bool written = write_text(out, text) && sync_text(out);
    int saved = written ? 0 : out.error;
    bool published = false;
    for (int n = 1; written && !published && n <= notice_numbers; ++n) {
        std::string name = "HELD" + std::to_string(n) + ".CNM";
        if (lower)
            name = lower_case(name);
        if (index_holds(names, name))
            continue;
        published = publish_file(dir, file, out.fd, name);
        if (published)
            notice_path = dir.path + name;
        else if ((saved = errno) != EEXIST)
            break;
    }
    if (written && !published && saved == 0)
        saved = EEXIST; // every name was taken when the directory was listed
    // Named, but perhaps not yet on disk: the run's texts tell all the same.
    if (published && host_fsync(dir.fd) != 0)
        report(state, "Unable to flush " + dir.path + cause_of(errno));
    if (!published) {
        discard_text(out);
        abandon_file(dir, file);
        report(state, "Unable to write a notice in " + dir.path +
                          (saved == EEXIST ? std::string(": every name from HELD1.CNM to HELD") +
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
    struct stat gateway_info {};
    if (host_fstat(gateway.fd, &gateway_info) != 0)
        return "unable to read " + gateway.path + cause_of(errno);
    std::string bare = path.substr(0, path.size() - 1);
    bool made = false;
    if (!open_directory_at(hold, path, ".pmtoka-")) {
        if (errno != ENOENT)
            return "unable to open it" + cause_of(errno);
        if (host_make_directory(bare.c_str(), 0700) != 0 && errno != EEXIST)
            return "unable to make it" + cause_of(errno);
        made = true;
        if (!open_directory_at(hold, path, ".pmtoka-"))
            return "unable to open it" + cause_of(errno);
    }
    struct stat hold_info {};
    if (host_fstat(hold.fd, &hold_info) != 0)
        return "unable to read it" + cause_of(errno);
    if (made) {
        give_to_directory(hold.fd, gateway_info, static_cast<unsigned>(gateway_info.st_mode) & 07777u);
        if (!sync_directory_of(bare))
            return "unable to flush it" + cause_of(errno);
    }
    // Moved, never copied: a message is either here or there, whatever happens.
    if (hold_info.st_dev != gateway_info.st_dev)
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
    while (!bare.empty() && bare.back() == '/')
        bare.pop_back();
    if (bare.empty() || bare == "." || bare == ".." || bare.ends_with("/.") || bare.ends_with("/.."))
        return {};
    return bare + ".held/";
}

void hold_refused_message(run_state& state, open_directory& gateway, const std::string& name,
                          const file_identity& identity, const std::string& reason) {
    std::string input_path = gateway.path + name;
    open_directory hold;
    std::string problem = open_hold_directory(gateway, hold);
    name_index held;
    if (problem.empty() && !index_directory(hold.path, held))
        problem = "unable to list it" + cause_of(errno);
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
    if (!identify_file_in(gateway, name, now) || !same_file(now, identity)) {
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

    while (host_move_noreplace(gateway.fd, name.c_str(), hold.fd, place.held_name.c_str()) != 0) {
        int error = errno;
        index_add(held, place.held_name); // appeared since the listing
        copy = error == EEXIST ? first_free_copy(name, held, copy + 1) : 0;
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
    if (host_fsync(hold.fd) != 0 || host_fsync(gateway.fd) != 0)
        report(state, "Unable to flush " + hold.path + " and " + gateway.path + cause_of(errno));
}
