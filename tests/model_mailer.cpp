// model_mailer: a small stand-in for the two KA9Q-lineage mailers, for the end-to-end tests. It
// does with the queue, the counter and the mailboxes what each mailer does, and no more, and
// records what it saw so that a test can check the gateways' files from the peer's side. It is
// written from the mailers' observed behaviour alone and shares no code with the gateways.
//
// --lineage=jnos (default): the mailer built for this host. Tree: <root>/autoexec.nos (or
// autoexec.net) with "hostname <name>", <root>/spool/mqueue and <root>/spool/mail. The directories
// are found in any letter case (a DOS-style tree names them SPOOL, MQUEUE, MAIL); the files in them
// as --case and --any-case say. It keeps an index <user>.ind beside each mailbox and removes it
// once the mailbox is gone; its start-up removes every mailbox lock.
// --lineage=nos: the Unix port of the original NOS. Tree: <root>/startup.net, <root>/mqueue and
// <root>/mail, all names lower case. Job names hold at most 8 characters (a longer one is a fault
// it mishandles). sequence.seq holds the last number used, 0..99,999,999 (above: read as 0); it
// takes no lock for it, rewrites it in place (truncated, digits and a line feed) and reads it with
// a line reader that does not stop at the data's end: the bytes its buffer held before follow
// data that has no line feed ("9" reads "90"). A mailbox lock <user>.lck is never cleared when
// stale, not at start-up either; while it is held the message is requeued at once (a Received:
// line and a counter number more each time) and tried again on the next queue pass. Every file it
// creates is mode 0600 whatever the umask.
//
// Usage: model_mailer <command> <root> <arguments> [options]
//   scan <root>
//       One queue scan: every *.wrk (jnos: in any case; nos: lower case); <stem>.wrk, <stem>.txt and
//       <stem>.lck are opened by those names only. A locked job is skipped; otherwise the job lock
//       is taken (exclusive, 0600, empty), the job read (the .wrk with 256-byte fgets lines; the .txt
//       in binary, each line's "\n" sent as CR LF), received by its own SMTP server for the local
//       host (2 counter numbers a message), delivered to <user>.txt of every local recipient, and
//       its files removed. Then (jnos) every index whose mailbox is gone is removed.
//   take-numbers <root> <count>
//       Takes <count> numbers from the queue counter (0: until <root>/model/stop exists).
//   deliver <root> <user> <sender> <message-file>
//       Appends the lines of <message-file> (LF or CR LF) to the mailbox of <user> as one message.
//   deliver-numbered <root> <user> <sender> <first> <last>
//       Appends the messages <first>..<last>, each "Subject: message <k>", one lock each. Before
//       each message and each retry of a locked mailbox, where <root>/model/restart exists, it is
//       removed and the mailer restarts: its start-up (below) runs, as when a watchdog restarts it.
//   startup <root>
//       What its start-up does to the mail directory: jnos removes every *.lck there, nos nothing.
//   tidy <root>
//       jnos: removes every <user>.ind whose mailbox is gone, as its own housekeeping does.
// Options:
//   --lineage=jnos|nos  which mailer (jnos)
//   --case=lower|upper  jnos: the case of every name it creates (lower: the POSIX build; upper: a
//                       DOS build, whose names come out in upper case)
//   --any-case          jnos: names are found in any case, as on a case-insensitive share or
//                       emulator; an exclusive create then also fails when another case exists
//   --retry-ms=N        jnos: the counter lock's retry interval (500, as the mailer's)
//   --pause-ms=N        pause between two numbers or two messages of a loop (2)
//   --pass-ms=N         nos: the time of one queue pass, between two tries of a locked mailbox (5)
//
// Record, under <root>/model/: numbers (one line per number taken), events (one line per thing a
// test may ask about: "unsent <stem> <why>", "skipped <stem> locked", "no-route <stem> <host>",
// "waited <tries>" (the counter lock was had at that try), "broke-counter-lock <pid>",
// "gave-up counter", "gave-up mailbox <user>", "requeued <user> <times>" (nos: a delivery found
// the mailbox locked that many times), "removed-index <user>", "index-mismatch <user>" (jnos: the
// mailbox is not the one its index describes), "fault <what>" (nos: what it mishandles), wire/<stem>
// (the bytes sent for the job) and received/<stem> (the lines its SMTP server read, each ended by
// "\n").
//
// Exit status: 0 done; 2 usage; 3 the counter lock could not be had in 5 tries (the mailer ends its
// whole process there); 4 a mailbox stayed locked past the retry bound; 5 a file operation failed;
// 6 (nos) something it mishandles was met (see the "fault" events).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

// The mailer's files hold bytes: no text translation where the C runtime has one.
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

constexpr int exit_usage = 2;
constexpr int exit_counter_gave_up = 3;
constexpr int exit_mailbox_gave_up = 4;
constexpr int exit_failed = 5;
constexpr int exit_fault = 6;

constexpr int counter_tries = 5; // then the mailer gives up and ends
constexpr unsigned long counter_max = 999999999UL;
constexpr int mailbox_retry_ms = 5;       // the mailer requeues; the model retries soon
constexpr int mailbox_retry_limit = 4000; // 20 s, then it reports that it gave up
constexpr int wrk_line_buffer = 256;
constexpr int txt_line_buffer = 256;
constexpr unsigned long nos_counter_max = 99999999UL;
constexpr std::size_t nos_name_limit = 8; // characters of a job name before its extension

enum class lineage { jnos, nos };

struct options {
    lineage kind = lineage::jnos;
    int pass_ms = 5;
    bool upper = false;
    bool any_case = false;
    int retry_ms = 500;
    int pause_ms = 2;
};

struct mailer {
    std::string root;
    std::string queue_dir; // with a trailing '/'
    std::string mail_dir;  // with a trailing '/'
    std::string record_dir;
    options opts;
    bool faulted = false; // nos: met something it mishandles
};

bool is_nos(const mailer& m) {
    return m.opts.kind == lineage::nos;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "model_mailer: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(exit_failed);
}

std::string lower_text(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper_text(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool same_letters(const std::string& a, const std::string& b) {
    return lower_text(a) == lower_text(b);
}

bool ends_with_letters(const std::string& name, const std::string& tail) {
    return name.size() > tail.size() && same_letters(name.substr(name.size() - tail.size()), tail);
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The size of a file that is there (not followed through a link).
std::optional<long long> file_size(const std::string& path) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::is_regular_file(status))
        return std::nullopt;
    auto size = std::filesystem::file_size(path, error);
    if (error)
        return std::nullopt;
    return static_cast<long long>(size);
}

// Whether no process has the id any more (the holder of a stale lock).
bool process_gone(unsigned pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// A directory of the tree, found in any case.
std::string find_dir(const std::string& parent, const std::string& name) {
    for (const std::string& entry : list_dir(parent))
        if (same_letters(entry, name))
            return parent + "/" + entry;
    return parent + "/" + name;
}

// The name the mailer creates for `name` (given in lower case).
std::string created_name(const mailer& m, const std::string& name) {
    return m.opts.upper ? upper_text(name) : name;
}

// The path the mailer opens for `name`: with --any-case an existing file of any case, else the
// name as it creates it.
// The other cases of `name` that exist in `dir`: probed by path (which works in a directory that
// can be searched but not listed) and, where the directory can be listed, in any mixture.
std::vector<std::string> other_cases(const std::string& dir, const std::string& name,
                                     const std::string& ours) {
    std::vector<std::string> found;
#ifdef _WIN32
    // The file system folds the case itself: an exclusive create of any case fails already, and
    // every probe would find our own name.
    (void)dir, (void)name, (void)ours;
#else
    for (const std::string& probe : {lower_text(name), upper_text(name)})
        if (probe != ours && exists(dir + probe))
            found.push_back(probe);
    for (const std::string& entry : list_dir(dir))
        if (entry != ours && same_letters(entry, name) &&
            std::find(found.begin(), found.end(), entry) == found.end())
            found.push_back(entry);
#endif
    return found;
}

std::string open_path(const mailer& m, const std::string& dir, const std::string& name) {
    std::string ours = created_name(m, name);
    if (m.opts.any_case && !exists(dir + ours))
        for (const std::string& other : other_cases(dir, name, ours))
            return dir + other;
    return dir + ours;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // At most 1 MiB a call: the Windows C runtime counts in unsigned int.
        auto chunk = std::min<std::size_t>(bytes.size() - done, 1U << 20);
#ifdef _WIN32
        ssize_t wrote = write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
#else
        ssize_t wrote = write(fd, bytes.data() + done, chunk);
#endif
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_BINARY);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("read " + path);
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
    if (fd < 0 || !write_all(fd, bytes) || close(fd) != 0)
        fail("write " + path);
}

void append_file(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_BINARY, 0644);
    if (fd < 0 || !write_all(fd, bytes) || close(fd) != 0)
        fail("append " + path);
}

// Opens one of the mailer's own files for writing (`flags` without O_CREAT), creating it where it
// is missing: nos makes every file it creates 0600 whatever the umask; jnos leaves the umask be.
int open_mailer_file(const mailer& m, const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL | O_BINARY, is_nos(m) ? 0600 : 0644);
#ifndef _WIN32 // files have no modes there
    if (fd >= 0 && is_nos(m) && fchmod(fd, 0600) != 0)
        fail("chmod " + path);
#endif
    if (fd < 0 && errno == EEXIST)
        fd = open(path.c_str(), flags | O_BINARY);
    return fd;
}

void append_mailer_file(const mailer& m, const std::string& path, const std::string& bytes) {
    int fd = open_mailer_file(m, path, O_WRONLY | O_APPEND);
    if (fd < 0 || !write_all(fd, bytes) || close(fd) != 0)
        fail("append " + path);
}

void note_event(const mailer& m, const std::string& event) {
    std::printf("%s\n", event.c_str());
    append_file(m.record_dir + "/events", event + "\n");
}

void sleep_ms(int ms) {
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

enum class lock_state { taken, busy };

// An exclusive create, mode 0600, holding `content`. With --any-case another case of the name
// makes the create fail as it would on a case-insensitive file system: ours is created first and
// withdrawn when another case shows, so that two creators never both win.
lock_state take_lock(const mailer& m, const std::string& dir, const std::string& name,
                     const std::string& content) {
    std::string ours = created_name(m, name);
    int fd = open((dir + ours).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return lock_state::busy;
        fail("create lock " + dir + ours);
    }
    if (!write_all(fd, content) || close(fd) != 0)
        fail("write lock " + dir + ours);
    if (m.opts.any_case && !other_cases(dir, name, ours).empty()) {
        if (unlink((dir + ours).c_str()) != 0)
            fail("withdraw lock " + dir + ours);
        return lock_state::busy;
    }
    return lock_state::taken;
}

void remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0)
        fail("remove " + path);
}

// The counter protocol: sequence.lck held for one read-add-write of sequence.seq, which holds the
// last number used.
unsigned long take_jnos_number(const mailer& m) {
    char pid_text[32];
    std::snprintf(pid_text, sizeof pid_text, "%10u\n", static_cast<unsigned>(getpid()));
    int tries = 1;
    while (take_lock(m, m.queue_dir, "sequence.lck", pid_text) == lock_state::busy) {
        std::string held = open_path(m, m.queue_dir, "sequence.lck");
        unsigned holder = 0;
        std::optional<std::string> content = read_file(held);
        if (content && std::sscanf(content->c_str(), "%u", &holder) == 1 && holder != 0 &&
            process_gone(holder) && unlink(held.c_str()) == 0)
            note_event(m, "broke-counter-lock " + std::to_string(holder));
        if (tries == counter_tries) {
            note_event(m, "gave-up counter");
            std::exit(exit_counter_gave_up);
        }
        ++tries;
        sleep_ms(m.opts.retry_ms);
    }
    if (tries > 1)
        note_event(m, "waited " + std::to_string(tries));
    std::string counter = open_path(m, m.queue_dir, "sequence.seq");
    unsigned long last = 0;
    if (std::optional<std::string> text = read_file(counter)) {
        char* end = nullptr;
        errno = 0;
        last = std::strtoul(text->c_str(), &end, 10);
        if (errno != 0 || last < 1 || last > counter_max)
            last = 1;
    }
    unsigned long number = last + 1;
    write_file(counter, std::to_string(number));
    remove_file(open_path(m, m.queue_dir, "sequence.lck"));
    append_file(m.record_dir + "/numbers", std::to_string(number) + "\n");
    return number;
}

// What the nos line reader's buffer held before: the bytes of data without a line feed are
// followed by these (set by --buffer=, else what the last read left there).
std::string nos_line_buffer;

// nos reads its counter with a line reader that ends the line at a line feed only: data that has
// none runs on into what the buffer held before. An empty file reads as no line at all: 0.
unsigned long read_nos_counter(const std::string& path) {
    std::optional<std::string> text = read_file(path);
    if (!text || text->empty())
        return 0;
    std::string data = text->substr(0, 31);
    if (nos_line_buffer.size() < data.size())
        nos_line_buffer.resize(data.size(), '\0');
    nos_line_buffer.replace(0, data.size(), data);
    std::string line = nos_line_buffer.substr(0, nos_line_buffer.find_first_of(std::string("\n\0", 2)));
    unsigned long value = std::strtoul(line.c_str(), nullptr, 10);
    return value > nos_counter_max ? 0 : value;
}

// nos takes no lock: it reads the last number, adds one and rewrites the file in place.
unsigned long take_nos_number(mailer& m) {
    std::string counter = m.queue_dir + "sequence.seq";
    unsigned long number = read_nos_counter(counter) + 1;
    if (number > nos_counter_max) {
        note_event(m, "fault counter " + std::to_string(number) + " longer than 8 digits");
        m.faulted = true;
    }
    int fd = open_mailer_file(m, counter, O_WRONLY);
    std::string text = std::to_string(number) + "\n";
    if (fd < 0 || ftruncate(fd, 0) != 0 || !write_all(fd, text) || close(fd) != 0)
        fail("write " + counter);
    append_file(m.record_dir + "/numbers", std::to_string(number) + "\n");
    return number;
}

unsigned long take_number(mailer& m) {
    return is_nos(m) ? take_nos_number(m) : take_jnos_number(m);
}

std::string now_text() {
    std::time_t now = std::time(nullptr);
    std::string text = std::ctime(&now);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// What its start-up does to the mail directory: jnos removes every lock there, whoever holds it;
// nos leaves every lock where it is, a stale one too.
void start_up(const mailer& m) {
    for (const std::string& name : list_dir(m.mail_dir))
        if (!is_nos(m) && ends_with_letters(name, ".lck") && unlink((m.mail_dir + name).c_str()) != 0 &&
            errno != ENOENT)
            fail("remove " + m.mail_dir + name);
}

// A restart asked for by the test (<root>/model/restart): the mailer's start-up runs, and the
// message it was delivering stays queued and is tried again.
void restart_if_asked(const mailer& m) {
    if (unlink((m.record_dir + "/restart").c_str()) == 0) {
        start_up(m);
        note_event(m, "restarted");
    }
}

// jnos's index beside a mailbox: the size of the mailbox it describes.
void update_index(const mailer& m, const std::string& user, const std::string& mailbox_path,
                  const std::string& mailbox_text) {
    std::string index_path = m.mail_dir + created_name(m, user + ".ind");
    std::optional<long long> box_size = file_size(mailbox_path);
    bool box_exists = box_size.has_value();
    std::optional<std::string> index = read_file(index_path);
    if (index && !box_exists) {
        remove_file(index_path); // the mailbox it described is gone
        note_event(m, "removed-index " + user);
    } else if (index && std::strtoll(index->c_str(), nullptr, 10) != box_size.value_or(0)) {
        note_event(m, "index-mismatch " + user);
    }
    append_mailer_file(m, mailbox_path, mailbox_text);
    box_size = file_size(mailbox_path);
    if (!box_size)
        fail("stat " + mailbox_path);
    write_file(index_path, std::to_string(*box_size) + "\n");
}

// Appends one message to <user>.txt under <user>.lck. While the lock is held by someone else:
// jnos keeps the message queued and tries again a little later; nos requeues it at once, which
// adds a Received: line and takes a counter number, and tries again on its next queue pass.
void deliver(mailer& m, const std::string& user, const std::string& sender, std::vector<std::string> lines) {
    std::string lock_name = lower_text(user) + ".lck";
    int requeued = 0;
    for (int tries = 0; take_lock(m, m.mail_dir, lock_name, "") == lock_state::busy; ++tries) {
        if (tries == mailbox_retry_limit) {
            if (requeued > 0)
                note_event(m, "requeued " + user + " " + std::to_string(requeued));
            note_event(m, "gave-up mailbox " + user);
            std::exit(exit_mailbox_gave_up);
        }
        if (is_nos(m)) {
            ++requeued;
            unsigned long number = take_number(m);
            lines.insert(lines.begin(),
                         "Received: by localhost id AA" + std::to_string(number) + " ; " + now_text());
        }
        sleep_ms(is_nos(m) ? m.opts.pass_ms : mailbox_retry_ms);
        restart_if_asked(m);
    }
    if (requeued > 0)
        note_event(m, "requeued " + user + " " + std::to_string(requeued));
    std::string mailbox_text = "From " + sender + " " + now_text() + "\n";
    for (const std::string& line : lines)
        mailbox_text += (line.rfind("From ", 0) == 0 ? ">" : "") + line + "\n";
    std::string mailbox_path = open_path(m, m.mail_dir, lower_text(user) + ".txt");
    if (is_nos(m))
        append_mailer_file(m, mailbox_path, mailbox_text);
    else
        update_index(m, lower_text(user), mailbox_path, mailbox_text);
    remove_file(m.mail_dir + created_name(m, lock_name));
}

// jnos's housekeeping: an index whose mailbox is gone is removed.
void tidy_indexes(const mailer& m) {
    for (const std::string& name : list_dir(m.mail_dir)) {
        if (!ends_with_letters(name, ".ind"))
            continue;
        std::string user = lower_text(name.substr(0, name.size() - 4));
        if (!exists(open_path(m, m.mail_dir, user + ".txt"))) {
            remove_file(m.mail_dir + name);
            note_event(m, "removed-index " + user);
        }
    }
}

// Lines as fgets with a buffer of `size` bytes delivers them: a longer line comes in pieces.
std::vector<std::string> fgets_pieces(const std::string& bytes, std::size_t size) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        std::size_t stop = end == std::string::npos ? bytes.size() : end + 1;
        stop = std::min(stop, at + size - 1);
        pieces.push_back(bytes.substr(at, stop - at));
        at = stop;
    }
    return pieces;
}

// The lines a message of CR LF or LF text holds, line ends removed.
std::vector<std::string> text_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

// What an SMTP server reads from the data: a line ends at LF (a CR before it dropped) and at any
// other CR, so CR CR LF is a line and an empty line. A leading dot of the sender's is removed.
std::vector<std::string> smtp_lines(const std::string& wire) {
    std::vector<std::string> lines;
    std::string line;
    bool open_line = false;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        char c = wire[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n')
                ++i;
            lines.push_back(line.rfind("..", 0) == 0 ? line.substr(1) : line);
            line.clear();
            open_line = false;
            continue;
        }
        line += c;
        open_line = true;
    }
    if (open_line)
        lines.push_back(line);
    return lines;
}

// The mailer's reading of its start-up file: the first command line whose first word is
// "hostname" (leading blanks skipped, comment lines skipped) gives the name, its next word.
std::string host_in_startup_file(const std::string& text) {
    for (const std::string& line : text_lines(text)) {
        std::size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] == '#')
            continue;
        std::size_t end = line.find_first_of(" \t", at);
        if (line.substr(at, end == std::string::npos ? std::string::npos : end - at) != "hostname")
            continue;
        std::size_t start = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
        if (start == std::string::npos || line[start] == '#')
            return {};
        return line.substr(start, line.find_first_of(" \t", start) - start);
    }
    return {};
}

std::string startup_file_of(const mailer& m) {
    if (is_nos(m))
        return m.root + "/startup.net";
    return exists(m.root + "/autoexec.nos") ? m.root + "/autoexec.nos" : find_dir(m.root, "autoexec.net");
}

std::string local_host(const mailer& m) {
    std::optional<std::string> text = read_file(startup_file_of(m));
    return text ? host_in_startup_file(*text) : std::string();
}

// Reads a job's .wrk as the mailer does: 256-byte fgets lines, each cut at its first CR or LF.
std::vector<std::string> work_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (std::string piece : fgets_pieces(bytes, wrk_line_buffer)) {
        std::size_t cut = piece.find_first_of("\r\n");
        if (cut != std::string::npos)
            piece.erase(cut);
        lines.push_back(piece);
    }
    return lines;
}

bool header_has(const std::vector<std::string>& lines, const std::string& field) {
    for (const std::string& line : lines) {
        if (line.empty())
            return false;
        if (same_letters(line.substr(0, field.size()), field))
            return true;
    }
    return false;
}

void receive_and_deliver(mailer& m, const std::string& host, const std::string& stem,
                         const std::string& sender, const std::vector<std::string>& recipients,
                         const std::string& wire) {
    std::vector<std::string> received = smtp_lines(wire);
    std::string received_text;
    for (const std::string& line : received)
        received_text += line + "\n";
    write_file(m.record_dir + "/received/" + stem, received_text);

    unsigned long message_number = take_number(m);
    unsigned long id_number = take_number(m);
    std::vector<std::string> stored = {"Received: from " + host + " by " + host + " with SMTP",
                                       "\tid AA" + std::to_string(id_number) + " ; " + now_text()};
    if (!header_has(received, "Message-Id:"))
        stored.push_back("Message-Id: <" + std::to_string(message_number) + "@" + host + ">");
    stored.insert(stored.end(), received.begin(), received.end());
    for (const std::string& recipient : recipients) {
        std::size_t at = recipient.rfind('@');
        if (at == std::string::npos || !same_letters(recipient.substr(at + 1), host)) {
            note_event(m, "no-route " + stem + " " + recipient);
            continue;
        }
        deliver(m, lower_text(recipient.substr(0, at)), sender, stored);
    }
}

void scan_job(mailer& m, const std::string& host, const std::string& stem) {
    if (is_nos(m) && stem.size() > nos_name_limit) {
        note_event(m, "fault " + stem + " job name longer than 8 characters");
        m.faulted = true;
        return;
    }
    std::string lock_name = stem + ".lck";
    if (exists(open_path(m, m.queue_dir, lock_name))) {
        note_event(m, "skipped " + stem + " locked");
        return;
    }
    if (take_lock(m, m.queue_dir, lock_name, "") == lock_state::busy) {
        note_event(m, "skipped " + stem + " locked");
        return;
    }
    std::string lock_path = m.queue_dir + created_name(m, lock_name);
    std::string work_path = open_path(m, m.queue_dir, stem + ".wrk");
    std::string text_path = open_path(m, m.queue_dir, stem + ".txt");
    std::optional<std::string> work = read_file(work_path);
    std::optional<std::string> text = work ? read_file(text_path) : std::nullopt;
    if (!work || !text) {
        note_event(m, "unsent " + stem + " no " + (work ? text_path : work_path));
        remove_file(lock_path);
        return;
    }
    std::vector<std::string> lines = work_lines(*work);
    if (lines.size() < 3 || !same_letters(lines[0], host)) {
        note_event(m, "no-route " + stem + " " + (lines.empty() ? std::string() : lines[0]));
        remove_file(lock_path);
        return;
    }
    std::string wire;
    for (const std::string& piece : fgets_pieces(*text, txt_line_buffer)) {
        bool line_start = wire.empty() || wire.back() == '\n';
        if (line_start && piece[0] == '.')
            wire += '.';
        wire += piece.back() == '\n' ? piece.substr(0, piece.size() - 1) + "\r\n" : piece;
    }
    write_file(m.record_dir + "/wire/" + stem, wire);
    receive_and_deliver(m, host, stem, lines[1], std::vector<std::string>(lines.begin() + 2, lines.end()),
                        wire);
    remove_file(work_path);
    remove_file(text_path);
    remove_file(lock_path);
}

void scan_queue(mailer& m) {
    std::string host = local_host(m);
    if (host.empty()) {
        std::fprintf(stderr, "model_mailer: no hostname in %s\n", startup_file_of(m).c_str());
        std::exit(exit_failed);
    }
    for (const std::string& name : list_dir(m.queue_dir)) {
        bool job = is_nos(m) ? name.size() > 4 && name.compare(name.size() - 4, 4, ".wrk") == 0
                             : ends_with_letters(name, ".wrk");
        if (job)
            scan_job(m, host, name.substr(0, name.size() - 4));
    }
    if (!is_nos(m))
        tidy_indexes(m);
}

std::vector<std::string> numbered_message(long k) {
    std::string number = std::to_string(k);
    return {"Subject: message " + number, "", "Body of message " + number + ".",
            "From the model mailer, message " + number + "."};
}

int usage() {
    std::fprintf(stderr, "usage: model_mailer scan|take-numbers|deliver|deliver-numbered|startup|tidy "
                         "<root> ... [--lineage=jnos|nos] [--case=lower|upper] [--any-case] [--retry-ms=N] "
                         "[--pause-ms=N] [--pass-ms=N] [--buffer=BYTES]\n");
    return exit_usage;
}

void make_record_dirs(const mailer& m) {
    for (const std::string& dir : {m.record_dir, m.record_dir + "/wire", m.record_dir + "/received"})
        if (std::error_code error; !std::filesystem::create_directories(dir, error) && error)
            fail("mkdir " + dir);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    options opts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--lineage=nos")
            opts.kind = lineage::nos;
        else if (arg == "--lineage=jnos")
            opts.kind = lineage::jnos;
        else if (arg.rfind("--pass-ms=", 0) == 0)
            opts.pass_ms = std::atoi(arg.c_str() + 10);
        else if (arg.rfind("--buffer=", 0) == 0)
            nos_line_buffer = arg.substr(9);
        else if (arg == "--case=upper")
            opts.upper = true;
        else if (arg == "--case=lower")
            opts.upper = false;
        else if (arg == "--any-case")
            opts.any_case = true;
        else if (arg.rfind("--retry-ms=", 0) == 0)
            opts.retry_ms = std::atoi(arg.c_str() + 11);
        else if (arg.rfind("--pause-ms=", 0) == 0)
            opts.pause_ms = std::atoi(arg.c_str() + 11);
        else if (arg.rfind("--", 0) == 0)
            return usage();
        else
            args.push_back(arg);
    }
    if (args.size() < 2)
        return usage();
    const std::string& command = args[0];
    mailer m;
    m.root = args[1];
    m.opts = opts;
    if (is_nos(m)) {
        if (opts.upper || opts.any_case)
            return usage(); // its names are lower case, found as they are spelt
        m.queue_dir = m.root + "/mqueue/";
        m.mail_dir = m.root + "/mail/";
    } else {
        std::string spool = find_dir(m.root, "spool");
        m.queue_dir = find_dir(spool, "mqueue") + "/";
        m.mail_dir = find_dir(spool, "mail") + "/";
    }
    m.record_dir = m.root + "/model";
    make_record_dirs(m);

    if (command == "scan" && args.size() == 2) {
        scan_queue(m);
    } else if (command == "take-numbers" && args.size() == 3) {
        long count = std::atol(args[2].c_str());
        for (long taken = 0; count == 0 ? !exists(m.record_dir + "/stop") : taken < count; ++taken) {
            take_number(m);
            sleep_ms(opts.pause_ms);
        }
    } else if (command == "deliver" && args.size() == 5) {
        std::optional<std::string> message = read_file(args[4]);
        if (!message)
            fail("read " + args[4]);
        deliver(m, lower_text(args[2]), args[3], text_lines(*message));
    } else if (command == "deliver-numbered" && args.size() == 6) {
        for (long k = std::atol(args[4].c_str()); k <= std::atol(args[5].c_str()); ++k) {
            restart_if_asked(m);
            deliver(m, lower_text(args[2]), args[3], numbered_message(k));
            sleep_ms(opts.pause_ms);
        }
    } else if (command == "startup" && args.size() == 2) {
        start_up(m);
    } else if (command == "tidy" && args.size() == 2) {
        if (!is_nos(m))
            tidy_indexes(m);
    } else {
        return usage();
    }
    if (std::fflush(stdout) != 0)
        return exit_failed;
    return m.faulted ? exit_fault : 0;
}
