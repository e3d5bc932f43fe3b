#include "inbound/split_mailbox.h"

#include "common/console_log.h"
#include "common/sequence_file.h"
#include "platform/dos_path.h"
#include "platform/file_identity.h"
#include "platform/host_io.h"
#include "platform/publish_file.h"
#include "platform/stop_signal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr std::size_t piece_limit = 86;  // pieces of at most 85 bytes
constexpr int batch_messages = 1024;     // new-mail files made durable together
constexpr std::size_t head_length = 64;  // the mailbox's first bytes, which tell it from another
constexpr std::size_t record_size = 512; // the progress record is rewritten whole, in place
const char record_name[] = ".katopm.progress";
constexpr int no_pending = 99999;

// How far the split of one mailbox has come, kept in the user's directory so that a run that ends
// early (a failure, a signal, a crash, a power cut) is resumed exactly where it stopped: the
// messages before `next` are delivered, and those before `durable` are on the disk. After a power
// cut (another boot) only `durable` counts.
struct progress_record {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::string head; // hex of the mailbox's first bytes
    std::string boot;
    long long next = 0;
    long long durable = 0;
    // The file being named, and where the message after it begins: once that file is there, the
    // split has come that far, even if `next` was not written again before the run ended.
    int pending = no_pending;
    long long pending_next = 0;
};

struct inbound_run {
    explicit inbound_run(run_state& run_state_) : state(run_state_) {}
    run_state& state;
    open_directory user_dir;
    bool lower_case = false;
    name_index user_names;
    text_stream counter;
    std::vector<short> published; // this run's new-mail files, for the system log
    pending_file current;
    text_stream out;
    bool current_empty = true;
    unsigned mode = 0666; // never more readable than the mailbox
    progress_record progress;
    unique_fd record;
    std::string record_fixed;  // the part of the record that stays the same for the run
    std::string record_buffer; // the record as last written
    bool record_failed = false;
    int in_batch = 0;
};

std::string mail_name(const inbound_run& run, short number) {
    std::string name = numbered_name(number, ".CNM");
    return run.lower_case ? lower_case(name) : name;
}

// The number the next new-mail file will get: the first whose N.CNM does not exist yet. False
// when every number has its new-mail file.
bool free_number(const inbound_run& run, short& number) {
    number = run.state.sequence;
    for (int tries = 0; tries < 65536; ++tries, number = next_sequence(number))
        if (!index_holds(run.user_names, numbered_name(number, ".CNM")))
            return true;
    return false;
}

std::string next_mail_path(const inbound_run& run) {
    short number = 0;
    free_number(run, number);
    return run.user_dir.path + mail_name(run, number);
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// The record's text, `record_size` bytes: what changes as the split goes on, then what does not
// (`fixed`, the head and the boot, formed once a run).
void record_text(const progress_record& record, const std::string& fixed, std::string& text) {
    char numbers[160];
    int length = std::snprintf(
        numbers, sizeof numbers,
        "katopm progress\nmailbox %llu %llu\nnext %lld\ndurable %lld\npending %d %lld\n", record.device,
        record.inode, record.next, record.durable, record.pending, record.pending_next);
    text.assign(numbers, static_cast<std::size_t>(length > 0 ? length : 0));
    text += fixed;
    text.resize(record_size, ' ');
    text.back() = '\n';
}

std::string fixed_text(const progress_record& record) {
    return "head " + record.head + "\nboot " + record.boot + "\n";
}

bool parse_record(const std::string& text, progress_record& record) {
    if (text.compare(0, 16, "katopm progress\n") != 0)
        return false;
    bool have_mailbox = false;
    bool have_next = false;
    bool have_durable = false;
    std::size_t at = 16;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.compare(0, 5, "head ") == 0)
            record.head = line.substr(5);
        else if (line.compare(0, 5, "boot ") == 0)
            record.boot = line.substr(5);
        else if (std::sscanf(line.c_str(), "mailbox %llu %llu", &record.device, &record.inode) == 2)
            have_mailbox = true;
        else if (std::sscanf(line.c_str(), "next %lld", &record.next) == 1)
            have_next = true;
        else if (std::sscanf(line.c_str(), "durable %lld", &record.durable) == 1)
            have_durable = true;
        else if (line.compare(0, 8, "pending ") == 0 &&
                 std::sscanf(line.c_str(), "pending %d %lld", &record.pending, &record.pending_next) != 2)
            record.pending = no_pending;
    }
    return have_mailbox && have_next && have_durable && record.durable <= record.next && record.durable >= 0;
}

// Writes the record in place: no flush of its own (the page cache outlives a crash of the
// process); `durable` only moves on after the files before it were flushed.
void write_record(inbound_run& run, bool flush) {
    if (!run.record)
        return;
    record_text(run.progress, run.record_fixed, run.record_buffer);
    const std::string& text = run.record_buffer;
    if (host_pwrite_all(run.record.get(), text.data(), text.size(), 0) &&
        (!flush || host_fsync(run.record.get()) == 0))
        return;
    if (!run.record_failed) // the split goes on: the record only spares the next run doubles
        report_line(run.state, "katopm: Unable to write " + run.user_dir.path + record_name);
    run.record_failed = true;
}

// Makes the new-mail files published so far durable, and then the record that says so.
bool sync_batch(inbound_run& run) {
    run.in_batch = 0;
    if (!sync_directory(run.user_dir))
        return false;
    run.progress.durable = run.progress.next;
    write_record(run, true);
    return true;
}

// The mailbox's identity: its file, and its first bytes, which a rewrite would change.
bool identify_mailbox(text_stream& mailbox, progress_record& identity, long long& size) {
    file_identity file;
    if (!identify_open_file(mailbox.fd, file))
        return false;
    identity.device = file.volume;
    identity.inode = file.inode;
    size = file.size;
    char head[head_length];
    if (host_lseek(mailbox.fd, 0, SEEK_SET) != 0)
        return false;
    ssize_t got = host_read(mailbox.fd, head, sizeof head);
    if (got < 0 || !seek_text(mailbox, 0))
        return false;
    identity.head = hex_of(std::string(head, static_cast<std::size_t>(got)));
    return true;
}

// Where this run starts in the mailbox: after what an earlier run delivered, if its record still
// describes this mailbox; the record is made ready for this run either way.
long long resume_offset(inbound_run& run, text_stream& mailbox) {
    progress_record identity;
    long long size = 0;
    std::string boot;
    host_boot_id(boot);
    if (!identify_mailbox(mailbox, identity, size)) {
        report_line(run.state, "katopm: Unable to read " + mailbox.path);
        end_run(run.state, status_output_failed);
    }
    // The record is rewritten in place: only ever a file of its own, never through a link, a pipe
    // or a second name of another file planted where it belongs (that is replaced by a new one).
    const int record_flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
    run.record.reset(host_openat(run.user_dir.fd, record_name, record_flags, 0600));
    struct stat info {};
    if (run.record ? host_fstat(run.record.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1
                   : errno == ELOOP) {
        run.record.reset();
        if (host_unlinkat(run.user_dir.fd, record_name) == 0)
            run.record.reset(host_openat(run.user_dir.fd, record_name, record_flags | O_EXCL, 0600));
    }
    long long start = 0;
    char text[record_size + 1];
    ssize_t got = run.record ? host_read(run.record.get(), text, record_size) : -1;
    progress_record earlier;
    if (got > 0 && parse_record(std::string(text, static_cast<std::size_t>(got)), earlier) &&
        earlier.device == identity.device && earlier.inode == identity.inode &&
        identity.head.compare(0, earlier.head.size(), earlier.head) == 0) {
        bool same_boot = !boot.empty() && earlier.boot == boot;
        start = same_boot ? earlier.next : earlier.durable;
        // A file named just before the run ended: the split had come past its message.
        if (same_boot && earlier.pending != no_pending &&
            index_holds(run.user_names, numbered_name(static_cast<short>(earlier.pending), ".CNM")) &&
            earlier.pending_next > start)
            start = earlier.pending_next;
        if (start > size)
            start = 0; // cut shorter since: not the mailbox the record speaks of
    }
    if (start > 0 && start < size) {
        // A message begins where the record says, or the mailbox is not the one it speaks of.
        char from[5];
        if (host_lseek(mailbox.fd, start, SEEK_SET) != start || host_read(mailbox.fd, from, 5) != 5 ||
            std::string(from, 5) != "From ")
            start = 0;
    }
    if (!seek_text(mailbox, start)) {
        report_line(run.state, "katopm: Unable to read " + mailbox.path);
        end_run(run.state, status_output_failed);
    }
    if (start > 0)
        log_print(run.state, "katopm: Resuming %s at byte %lld, delivered up to there before\n",
                  mailbox.path.c_str(), start);
    run.progress = identity;
    run.progress.boot = boot;
    run.progress.next = start;
    run.progress.durable = start;
    run.record_fixed = fixed_text(run.progress);
    write_record(run, false);
    return start;
}

// A failure's text, ended "\n\r" in the run log as on the console.
void say_failure(run_state& state, const char* what, const std::string& path) {
    console_print(state, "%s %s\n\r", what, path.c_str());
    log_print(state, "%s %s\n\r", what, path.c_str());
}

// Ends the split before the message that begins at `progress.next`: what was published stays
// published (the client may have read it already), it is made durable, and the rest of the
// mailbox waits in it for the next run, which starts there.
[[noreturn]] void stop_split(inbound_run& run, int status, const std::string& text = std::string()) {
    discard_text(run.out);
    abandon_file(run.user_dir, run.current);
    bool synced = sync_batch(run);
    for (short number : run.published)
        note_delivered(run.state, run.user_dir.path + mail_name(run, number));
    if (!text.empty())
        report_line(run.state, text);
    if (!synced)
        report_line(run.state, "katopm: Unable to write " + run.user_dir.path);
    if (!save_sequence(run.state, run.counter))
        report_line(run.state, "katopm: Unable to save the sequence file in " + run.state.pmail_dir);
    end_run(run.state, synced ? status : status_output_failed);
}

// A file could not be written: the split stops before its message, status 20.
[[noreturn]] void fail_split(inbound_run& run, const char* what, const std::string& path) {
    say_failure(run.state, what, path);
    stop_split(run, status_output_failed);
}

void begin_mail_file(inbound_run& run) {
    if (!begin_file(run.user_dir, run.current, run.mode))
        fail_split(run, "Unable to open", next_mail_path(run));
    adopt_text(run.out, run.current.fd.release(), run.user_dir.path + ".new", text_mode::write);
    run.current_empty = true;
}

// Gives the complete file its number: the next one under which no new-mail file exists. The
// message after it begins at `next_message`.
void publish_mail_file(inbound_run& run, long long next_message, const std::string& mailbox_path) {
    if (!flush_text(run.out))
        fail_split(run, "Unable to write", next_mail_path(run));
    for (;;) {
        short number = 0;
        if (!free_number(run, number)) {
            // Every number has its new-mail file: nothing may be replaced, so the rest waits.
            stop_split(run, status_partial,
                       "katopm: No free number for new mail in " + run.user_dir.path +
                           ", the rest stays in " + mailbox_path + " until some mail has been read");
        }
        std::string name = mail_name(run, number);
        run.progress.pending = number;
        run.progress.pending_next = next_message;
        write_record(run, false);
        if (publish_file(run.user_dir, run.current, run.out.fd, name)) {
            run.published.push_back(number);
            index_add(run.user_names, name);
            run.state.sequence = next_sequence(number);
            break;
        }
        if (errno != EEXIST)
            fail_split(run, "Unable to write", run.user_dir.path + name);
        index_add(run.user_names, name); // appeared since the directory was listed
    }
    // Delivered from here on, whatever the close says: the client may be reading it already.
    run.progress.next = next_message;
    run.progress.pending = no_pending;
    write_record(run, false);
    if (!close_text(run.out))
        fail_split(run, "Unable to write", run.user_dir.path + mail_name(run, run.published.back()));
    if (++run.in_batch >= batch_messages && !sync_batch(run))
        fail_split(run, "Unable to write", run.user_dir.path);
}

} // namespace

bool is_separator_line(std::string_view piece) {
    return piece.substr(0, 5) == "From ";
}

int split_mailbox(run_state& state, text_stream& mailbox, const std::string& mailbox_path) {
    inbound_run run(state);
    std::string pmail = resolve_path(state.pmail_dir);
    std::string counter_path = pmail + "/" + new_file_name(pmail, "SEQUENCE.SEQ");
    open_sequence_file(state, counter_path, run.counter);

    std::string user_path = resolve_path(pmail + "/" + state.user_name);
    if (!open_directory_at(run.user_dir, user_path, ".katopm-")) {
        say_failure(state, "Unable to open", run.user_dir.path + numbered_name(state.sequence, ".CNM"));
        end_run(state, status_output_failed);
    }
    run.lower_case = directory_is_lower_case(user_path);
    if (!index_directory(run.user_dir.path, run.user_names)) {
        say_failure(state, "Unable to open", next_mail_path(run));
        end_run(state, status_output_failed);
    }
    struct stat source {};
    if (host_fstat(mailbox.fd, &source) == 0)
        run.mode = static_cast<unsigned>(source.st_mode) & 0666u;
    long long start = resume_offset(run, mailbox);

    begin_mail_file(run);
    bool from_seen = false;
    bool line_start = true; // the mailer quotes "From " at line starts only: a long line's rest is data
    char piece[piece_limit];
    for (;;) {
        long long offset = text_offset(mailbox);
        std::size_t length = read_piece(mailbox, piece, piece_limit);
        if (length == 0)
            break;
        std::string_view read(piece, length);
        bool begins_line = line_start;
        line_start = read.back() == '\n';
        if (begins_line && is_separator_line(read)) {
            if (from_seen) {
                publish_mail_file(run, offset, mailbox_path);
                if (int sig = stop_signal())
                    stop_split(run, 128 + sig,
                               "katopm: Stopped by signal " + std::to_string(sig) + ", the rest stays in " +
                                   mailbox_path + " for the next run");
                begin_mail_file(run);
            }
            log_write(state, read);
            from_seen = true;
        }
        run.current_empty = false;
        if (!write_text(run.out, read))
            fail_split(run, "Unable to write", next_mail_path(run));
    }
    if (mailbox.error != 0)
        fail_split(run, "Unable to read", mailbox.path);
    struct stat end {};
    long long size =
        host_fstat(mailbox.fd, &end) == 0 ? static_cast<long long>(end.st_size) : text_offset(mailbox);
    // An empty mailbox still gives its one (empty) file; a resumed one with nothing new, none.
    if (!run.current_empty || start == 0) {
        publish_mail_file(run, size, mailbox_path);
    } else {
        discard_text(run.out);
        abandon_file(run.user_dir, run.current);
    }
    run.progress.next = size;
    if (!sync_batch(run))
        fail_split(run, "Unable to write", run.user_dir.path);
    for (short number : run.published)
        note_delivered(state, run.user_dir.path + mail_name(run, number));
    bool counter_saved = save_sequence(state, run.counter);

    // Every message is delivered and on the disk: the mailbox goes, then the record.
    close_text(mailbox); // read only: the messages are safely delivered whatever the close says
    if (host_unlink(mailbox_path.c_str()) != 0) {
        report_line(state, "katopm: Unable to delete " + mailbox_path +
                               ", only mail added to it later will be delivered");
        return status_partial;
    }
    // The mailbox's removal reaches the disk before the record's: a power cut must not bring the
    // mailbox back without the record that says it was delivered.
    sync_directory_of(mailbox_path);
    if (host_unlinkat(run.user_dir.fd, record_name) != 0)
        report_line(state, "katopm: Unable to remove " + run.user_dir.path + record_name);
    run.record.reset();
    if (!counter_saved) {
        report_line(state, "katopm: Unable to save the sequence file in " + state.pmail_dir);
        return status_output_failed;
    }
    return status_ok;
}
