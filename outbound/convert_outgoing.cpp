#include "outbound/convert_outgoing.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/sequence_file.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"
#include "platform/publish_file.h"

#include <cerrno>
#include <fcntl.h>

namespace {

constexpr std::size_t piece_limit = 86; // pieces of at most 85 bytes, as the mailer's tools read
constexpr std::size_t sync_batch = 64;  // jobs made durable together before their messages go
const char gateway_tag[] = "  Via Corvane Gateway software.\n";

struct outbound_run {
    explicit outbound_run(run_state& run_state_) : state(run_state_) {}
    run_state& state;
    open_directory queue;
    bool lower_case = false;
    name_index queue_names;
    text_stream counter;
    std::vector<std::string> sent; // messages whose jobs are written, not yet deleted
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
};

std::string job_name(const outbound_run& run, short number, const char* extension) {
    std::string name = numbered_name(number, extension);
    return run.lower_case ? lower_case(name) : name;
}

void report(run_state& state, const std::string& text) {
    console_write(state, "pmtoka: " + text + "\n\r");
    log_write(state, "pmtoka: " + text + "\n");
}

// Takes back a job that will not be published: no file of it stays in the queue directory.
void remove_job(outbound_run& run, job_files& job) {
    discard_text(job.text);
    if (job.text_created && host_unlinkat(run.queue.fd, job.text_name.c_str()) != 0)
        report(run.state, "Unable to remove " + run.queue.path + job.text_name);
    job.text_created = false;
    abandon_file(run.queue, job.work);
    if (!job.lock_path.empty() && !release_lock(run.state, job.lock_path))
        report(run.state, "Unable to remove lock " + job.lock_path);
    job.lock_path.clear();
}

// Makes the written jobs durable, then deletes their messages. False if the flush failed (the
// messages then stay: a message sent twice is better than one lost).
bool finish_sent(outbound_run& run) {
    if (run.sent.empty())
        return true;
    if (!sync_directory(run.queue)) {
        report(run.state, "Unable to flush " + run.queue.path);
        run.sent.clear();
        return false;
    }
    for (const std::string& path : run.sent) {
        if (host_unlink(path.c_str()) != 0) {
            report(run.state, "Unable to delete " + path + ", it will be sent again");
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
    save_sequence(run.state, run.counter);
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
        std::string lock_path = run.queue.path + job_name(run, number, ".LCK");
        lock_result lock = take_lock(lock_path, "");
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

struct copy_result {
    bool read_failed = false;
    bool write_failed = false;
    bool to_seen = false;
    recipient_status recipient_check = recipient_status::empty;
    std::string recipient;
};

// Copies the message piece by piece into the job's text, with the three line rules.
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
    console_print(state, "Input file = %s, number = %ld\n\r", input_path.c_str(), static_cast<long>(job.number));

    copy_result copied = copy_message(state, in, job.text, job.number);
    if (copied.write_failed)
        fail_job(run, job, text_path);
    if (copied.read_failed) {
        remove_job(run, job);
        report(state, "Unable to read " + input_path + ", left in place");
        return job_outcome::left;
    }
    if (!copied.to_seen || copied.recipient_check != recipient_status::usable) {
        remove_job(run, job);
        report(state, input_path + " " + refusal_text(copied) + ", left in place");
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
        remove_job(run, job);
        return job_outcome::retry;
    }
    job.work.fd = -1; // the stream owns the descriptor now
    if (!close_text(work)) {
        // The routing file is in place; its close cannot change what was written, but it failed.
        host_unlinkat(run.queue.fd, work_name.c_str());
        fail_job(run, job, work_path);
    }
    index_add(run.queue_names, job.text_name);
    index_add(run.queue_names, work_name);
    if (!release_lock(state, job.lock_path))
        report(state, "Unable to remove lock " + job.lock_path);
    state.sequence = next_sequence(job.number);
    return job_outcome::written;
}

} // namespace

bool is_from_line(std::string_view piece) { return piece.substr(0, 5) == "From:"; }
bool is_to_line(std::string_view piece) { return piece.substr(0, 3) == "To:"; }
bool is_mailer_line(std::string_view piece) { return piece.substr(0, 9) == "X-mailer:"; }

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

int convert_outgoing(run_state& state, const std::string& input_dir, const std::vector<std::string>& input_files,
                     const std::string& queue_dir) {
    outbound_run run(state);
    std::string queue_path = resolve_path(queue_dir);
    std::string counter_path = queue_path + new_file_name(queue_path, "SEQUENCE.SEQ");
    console_print(state, "Sequence file = %s\n\r", counter_path.c_str());
    open_sequence_file(state, counter_path, run.counter);

    job_files none;
    if (!open_directory_at(run.queue, queue_path, ".pmtoka-"))
        fail_job(run, none, queue_path);
    run.lower_case = directory_is_lower_case(queue_path);
    if (!index_directory(run.queue.path, run.queue_names))
        fail_job(run, none, queue_path);

    for (const std::string& name : input_files) {
        std::string input_path = input_dir + "/" + name;
        job_outcome outcome = job_outcome::retry;
        while (outcome == job_outcome::retry)
            outcome = write_job(run, input_path);
        if (outcome == job_outcome::left)
            ++run.left_behind;
        else
            run.sent.push_back(input_path);
        if (run.sent.size() >= sync_batch && !finish_sent(run)) {
            save_sequence(state, run.counter);
            end_run(state, status_output_failed);
        }
    }
    bool flushed = finish_sent(run);
    bool saved = save_sequence(state, run.counter);
    if (!saved)
        report(state, "Unable to save " + counter_path);
    if (!flushed || !saved)
        return status_output_failed;
    return run.left_behind > 0 ? status_partial : status_ok;
}
