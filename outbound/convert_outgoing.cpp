#include "outbound/convert_outgoing.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/sequence_file.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"
#include "platform/publish_file.h"

#include <cerrno>
#include <fcntl.h>
#include <vector>

namespace {

constexpr std::size_t piece_limit = 86; // pieces of at most 85 bytes, as the mailer's tools read
constexpr std::size_t sync_batch = 64;  // jobs made durable together before their messages go
const char gateway_tag[] = "  Via Corvane Gateway software.\n";

// A job handed to the mailer, and the message it was made from.
struct sent_job {
    std::string input_path;
    short number = 0;
};

struct outbound_run {
    explicit outbound_run(run_state& run_state_) : state(run_state_) {}
    run_state& state;
    open_directory queue;
    bool lower_case = false;
    name_index queue_names;
    text_stream counter;
    std::vector<sent_job> sent; // jobs handed to the mailer whose messages are not yet deleted
    int left_behind = 0;
    bool first_job = true;
};

// The parts of one job being written, so that a failure can take back all of it.
struct job_files {
    short number = 0;
    std::string lock_path;
    std::string text_name;
    bool text_created = false;
    text_stream text;
    pending_file work;
    std::string work_published; // N.WRK once in place, until the job is handed over
};

std::string job_name(const outbound_run& run, short number, const char* extension) {
    std::string name = numbered_name(number, extension);
    return run.lower_case ? lower_case(name) : name;
}

void report(run_state& state, const std::string& text) {
    report_line(state, "pmtoka: " + text);
}

// Removes one file of a job from the queue directory; one already gone counts as removed.
bool remove_queue_file(outbound_run& run, const std::string& name) {
    if (host_unlinkat(run.queue.fd, name.c_str()) == 0 || errno == ENOENT) {
        index_remove(run.queue_names, name);
        return true;
    }
    report(run.state, "Unable to remove " + run.queue.path + name);
    return false;
}

// Takes back a job that will not be handed over: its routing file first (without it the mailer
// sees no job), then its text, then its lock. A file that cannot be removed keeps the job locked,
// so the mailer never takes it: the lock names this run's process, and the next run finds it
// stale and takes the job back (its message is still in the gateway directory).
void remove_job(outbound_run& run, job_files& job) {
    discard_text(job.text);
    abandon_file(run.queue, job.work);
    bool removed = (job.work_published.empty() || remove_queue_file(run, job.work_published)) &&
                   (!job.text_created || remove_queue_file(run, job.text_name));
    job.work_published.clear();
    job.text_created = false;
    if (job.lock_path.empty())
        return;
    if (!removed)
        std::erase(run.state.held_locks, job.lock_path);
    else if (release_lock(run.state, job.lock_path))
        index_remove(run.queue_names, job.lock_path.substr(run.queue.path.size()));
    else
        report(run.state, "Unable to remove lock " + job.lock_path);
    job.lock_path.clear();
}

std::string lock_content() {
    return std::to_string(host_process_id());
}

// Takes back a job already handed over, under its lock taken anew. A job whose lock the mailer
// holds is being sent and stays.
bool withdraw_job(outbound_run& run, const sent_job& sent) {
    job_files job;
    std::string lock_name = job_name(run, sent.number, ".LCK");
    std::string lock_path = run.queue.path + lock_name;
    if (take_lock(run.queue, lock_name, lock_content()) != lock_result::taken)
        return false;
    hold_lock(run.state, lock_path);
    job.lock_path = lock_path;
    job.text_name = job_name(run, sent.number, ".TXT");
    job.text_created = true;
    job.work_published = job_name(run, sent.number, ".WRK");
    remove_job(run, job);
    return true;
}

// Jobs that a run of ours left locked when it died (the lock holds the id of a process that no
// longer runs) were never handed to the mailer, and their messages are still in the gateway
// directory: they are taken back, so that they neither build up nor hold their numbers forever.
// The mailer's own locks are empty and never touched.
void clear_stale_jobs(outbound_run& run, const std::vector<dir_entry>& entries) {
    for (const dir_entry& entry : entries) {
        std::size_t point = entry.name.find('.');
        if (point == 0 || point == std::string::npos || !same_name(entry.name.substr(point), ".LCK") ||
            entry.name.find_first_not_of("-0123456789") != point)
            continue;
        std::string lock_path = run.queue.path + entry.name;
        long owner = lock_owner(lock_path);
        if (owner == 0 || owner == host_process_id() || host_process_alive(owner))
            continue;
        job_files job;
        job.lock_path = lock_path;
        std::string stem = entry.name.substr(0, point);
        for (const dir_entry& other : entries) {
            if (same_name(other.name, stem + ".WRK"))
                job.work_published = other.name;
            if (same_name(other.name, stem + ".TXT")) {
                job.text_name = other.name;
                job.text_created = true;
            }
        }
        report(run.state, "Taking back job " + stem + ", left unfinished by an earlier run");
        remove_job(run, job);
    }
}

// Writes the counter back; a failure is said (the next run skips the numbers in use all the same).
bool save_counter(outbound_run& run) {
    if (save_sequence(run.state, run.counter))
        return true;
    report(run.state, "Unable to save " + run.counter.path);
    return false;
}

// Makes the written jobs durable, then deletes their messages. False if the flush failed: the
// jobs, which may not be on the disk, are then taken back and their messages stay for the next
// run (one that cannot be taken back may be sent twice, which is better than lost).
bool finish_sent(outbound_run& run) {
    if (run.sent.empty())
        return true;
    if (!sync_directory(run.queue)) {
        report(run.state, "Unable to flush " + run.queue.path);
        for (const sent_job& job : run.sent)
            if (!withdraw_job(run, job))
                report(run.state,
                       "Unable to take back the job of " + job.input_path + ", it may be sent twice");
        run.sent.clear();
        return false;
    }
    for (const sent_job& job : run.sent) {
        note_queued(run.state, job.input_path, job.number);
        if (host_unlink(job.input_path.c_str()) != 0) {
            report(run.state, "Unable to delete " + job.input_path + ", it will be sent again");
            note_left(run.state, job.input_path, "queued, but not deleted: it will be sent again");
            ++run.left_behind;
        }
    }
    run.sent.clear();
    return true;
}

// A job file could not be written: what was completed stays complete, the counter is saved past
// it, the message being converted stays where it is, and the run ends with status 20.
[[noreturn]] void fail_job(outbound_run& run, job_files& job, const std::string& path) {
    remove_job(run, job);
    report(run.state, "Unable to write " + path);
    finish_sent(run);
    save_counter(run);
    end_run(run.state, status_output_failed);
}

// Takes the next free number: none of N.TXT, N.WRK or N.LCK may exist. Holds N.LCK on return.
void take_job_number(outbound_run& run, job_files& job) {
    run_state& state = run.state;
    for (int tries = 0; tries < 65536; ++tries, state.sequence = next_sequence(state.sequence)) {
        short number = state.sequence;
        // A lock of another case than ours would not stop our exclusive create: the listing does.
        if (index_holds(run.queue_names, numbered_name(number, ".TXT")) ||
            index_holds(run.queue_names, numbered_name(number, ".WRK")) ||
            index_holds(run.queue_names, numbered_name(number, ".LCK")))
            continue;
        std::string lock_name = job_name(run, number, ".LCK");
        std::string lock_path = run.queue.path + lock_name;
        // Our lock names our process, so that one left by a run that died can be told from the
        // mailer's (empty) and cleared.
        lock_result lock = take_lock(run.queue, lock_name, lock_content());
        if (lock == lock_result::busy)
            continue;
        if (lock == lock_result::failed)
            fail_job(run, job, lock_path);
        hold_lock(state, lock_path);
        job.lock_path = lock_path;
        job.number = number;
        return;
    }
    errno = EEXIST;
    fail_job(run, job, run.queue.path + "SEQUENCE.SEQ (no free job number)");
}

} // namespace

copy_result copy_message(run_state& state, text_stream& in, text_stream& out, short number) {
    copy_result result;
    char piece[piece_limit];
    std::string text;
    bool tag_pending = false;
    for (;;) {
        std::size_t length = read_piece(in, piece, piece_limit);
        if (length == 0)
            break;
        std::string_view read(piece, length);
        bool from = is_from_line(read);
        if (from) {
            text = "From:         " + state.sender_address;
            if (!state.personal_name.empty())
                text += "  " + state.personal_name;
            text += "\n";
        } else {
            text.assign(read);
            if (!result.to_seen && is_to_line(read)) {
                result.to_seen = true;
                result.recipient_check = capture_recipient(read, piece_limit - 1, result.recipient);
                log_write(state, "Buffer= ");
                log_write(state, read);
                log_write(state, "\n");
                if (result.recipient_check != recipient_status::usable)
                    return result; // the message is refused: no need to copy the rest
            }
            if (is_mailer_line(read))
                tag_pending = true;
        }
        // The tag goes at the end of the "X-mailer:" line, on the piece that ends it.
        if (tag_pending && !text.empty() && text.back() == '\n') {
            text.pop_back();
            text += gateway_tag;
            tag_pending = false;
        }
        if (from)
            text += "Message-ID:   <" + decimal_text(number) + "@" + state.host_name + ">\n";
        if (!write_text(out, text)) {
            result.write_failed = true;
            return result;
        }
    }
    if (tag_pending && !write_text(out, gateway_tag))
        result.write_failed = true;
    result.read_failed = in.error != 0;
    return result;
}

namespace {

const char* refusal_text(const copy_result& copied) {
    if (!copied.to_seen)
        return "has no To: line";
    switch (copied.recipient_check) {
    case recipient_status::empty:
        return "has no recipient in its To: line";
    case recipient_status::no_host:
        return "has no host in its recipient address";
    case recipient_status::no_end:
        return "has a recipient address that does not end";
    case recipient_status::usable:
        break;
    }
    return "";
}

enum class job_outcome { written, left, retry };

// One attempt at one message under the next free number.
job_outcome write_job(outbound_run& run, const std::string& input_path) {
    run_state& state = run.state;
    text_stream in;
    if (!open_text(in, input_path, text_mode::read)) {
        report(state, "Unable to open " + input_path + ", left in place");
        note_left(state, input_path, "unable to open");
        return job_outcome::left;
    }
    job_files job;
    take_job_number(run, job);
    job.text_name = job_name(run, job.number, ".TXT");
    std::string text_path = run.queue.path + job.text_name;
    int fd = host_openat(run.queue.fd, job.text_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        if (errno != EEXIST)
            fail_job(run, job, text_path);
        // Written by someone else since the directory was listed: the number is taken.
        index_add(run.queue_names, job.text_name);
        remove_job(run, job);
        return job_outcome::retry;
    }
    job.text_created = true;
    adopt_text(job.text, fd, text_path, text_mode::write);
    if (run.first_job) {
        console_print(state, "Sequence name = %s\n\r", text_path.c_str());
        run.first_job = false;
    }
    console_print(state, "Input file = %s, number = %ld\n\r", input_path.c_str(),
                  static_cast<long>(job.number));

    copy_result copied = copy_message(state, in, job.text, job.number);
    if (copied.write_failed)
        fail_job(run, job, text_path);
    if (copied.read_failed) {
        remove_job(run, job);
        report(state, "Unable to read " + input_path + ", left in place");
        note_left(state, input_path, "unable to read");
        return job_outcome::left;
    }
    if (!copied.to_seen || copied.recipient_check != recipient_status::usable) {
        remove_job(run, job);
        report(state, input_path + " " + refusal_text(copied) + ", left in place");
        note_left(state, input_path, refusal_text(copied));
        return job_outcome::left;
    }
    if (!close_text(job.text))
        fail_job(run, job, text_path);

    // The routing file appears whole, and only after the text is complete.
    std::string work_name = job_name(run, job.number, ".WRK");
    std::string work_path = run.queue.path + work_name;
    if (!begin_file(run.queue, job.work))
        fail_job(run, job, work_path);
    text_stream work;
    adopt_text(work, job.work.fd, work_path, text_mode::write);
    std::string host = copied.recipient.substr(copied.recipient.find('@') + 1);
    if (!write_text(work, host + "\n" + state.sender_address + "\n" + copied.recipient + "\n") ||
        !flush_text(work))
        fail_job(run, job, work_path);
    if (!publish_file(run.queue, job.work, work_name)) {
        if (errno != EEXIST)
            fail_job(run, job, work_path);
        index_add(run.queue_names, work_name);
        discard_text(work); // closes the unnamed file, which the job then no longer holds
        job.work.fd = -1;
        remove_job(run, job);
        return job_outcome::retry;
    }
    job.work.fd = -1; // the stream owns the descriptor now
    job.work_published = work_name;
    if (!close_text(work))
        fail_job(run, job, work_path); // in place, but its close failed: taken back
    index_add(run.queue_names, job.text_name);
    index_add(run.queue_names, work_name);
    // The job is the mailer's once its lock is gone; one still locked is taken back (and taking
    // it back tries the lock once more, and reports it).
    if (!release_lock(state, job.lock_path))
        fail_job(run, job, work_path);
    job.lock_path.clear();
    job.work_published.clear();
    run.sent.push_back(sent_job{input_path, job.number});
    state.sequence = next_sequence(job.number);
    return job_outcome::written;
}

} // namespace

bool is_from_line(std::string_view piece) {
    return piece.substr(0, 5) == "From:";
}
bool is_to_line(std::string_view piece) {
    return piece.substr(0, 3) == "To:";
}
bool is_mailer_line(std::string_view piece) {
    return piece.substr(0, 9) == "X-mailer:";
}

recipient_status capture_recipient(std::string_view piece, std::size_t full_length, std::string& recipient) {
    recipient.clear();
    bool line_ends = !piece.empty() && piece.back() == '\n';
    std::string_view line = line_ends ? piece.substr(0, piece.size() - 1) : piece;
    if (line.size() <= 14)
        return recipient_status::empty;
    std::string_view rest = line.substr(14);
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos && !line_ends && piece.size() >= full_length)
        return recipient_status::no_end;
    recipient.assign(rest.substr(0, space));
    if (recipient.empty())
        return recipient_status::empty;
    std::size_t at = recipient.find('@');
    if (at == std::string::npos || at + 1 == recipient.size())
        return recipient_status::no_host;
    return recipient_status::usable;
}

int convert_outgoing(run_state& state, const std::string& input_dir,
                     const std::vector<std::string>& input_files, const std::string& queue_dir) {
    outbound_run run(state);
    std::string queue_path = resolve_path(queue_dir);
    std::string counter_path = queue_path + new_file_name(queue_path, "SEQUENCE.SEQ");
    console_print(state, "Sequence file = %s\n\r", counter_path.c_str());
    open_sequence_file(state, counter_path, run.counter);

    job_files none;
    if (!open_directory_at(run.queue, queue_path, ".pmtoka-"))
        fail_job(run, none, queue_path);
    run.lower_case = directory_is_lower_case(queue_path);
    // One listing serves the whole run: the index of names in use, and the jobs to take back.
    std::vector<dir_entry> entries;
    if (!host_list_dir(run.queue.path.c_str(), entries))
        fail_job(run, none, queue_path);
    index_entries(entries, run.queue_names);
    clear_stale_jobs(run, entries);

    for (const std::string& name : input_files) {
        std::string input_path = input_dir + "/" + name;
        job_outcome outcome = job_outcome::retry;
        while (outcome == job_outcome::retry)
            outcome = write_job(run, input_path);
        if (outcome == job_outcome::left)
            ++run.left_behind;
        if (run.sent.size() >= sync_batch && !finish_sent(run)) {
            save_counter(run);
            end_run(state, status_output_failed);
        }
    }
    bool flushed = finish_sent(run);
    bool saved = save_counter(run);
    if (!flushed || !saved)
        return status_output_failed;
    return run.left_behind > 0 ? status_partial : status_ok;
}
