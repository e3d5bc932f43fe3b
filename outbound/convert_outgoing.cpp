#include "outbound/convert_outgoing.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/queue_counter.h"
#include "outbound/address_list.h"
#include "outbound/sent_record.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"
#include "platform/publish_file.h"
#include "platform/stop_signal.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr std::size_t piece_limit = 86; // pieces of at most 85 bytes, as the mailer's tools read
constexpr std::size_t sync_batch = 64;  // jobs made durable together before their messages go
constexpr int counter_wait_tenths = 30; // how long the mailer's hold on its counter is waited for
const char gateway_tag[] = "  Via Corvane Gateway software.\n";

// A message handed to the mailer as its jobs, one for each host it goes to.
struct sent_message {
    std::string input_path;
    std::vector<long> numbers;
    std::string name; // in the gateway directory
    file_identity identity;
    bool keep_source = false; // a job of it is still locked: the next run hands it over, then deletes
};

// The parts of one job being written, so that a failure can take back all of it.
struct job_files {
    long number = 0;
    std::string lock_path;
    std::string text_name;
    bool text_created = false;
    text_stream text;
    pending_file work;
    std::string work_published; // n.wrk once in place, until the job is handed over
};

struct outbound_run {
    outbound_run(run_state& run_state_, open_directory& gateway_) : state(run_state_), gateway(gateway_) {}
    run_state& state;
    open_directory& gateway;
    sent_record record;
    std::string boot;
    bool undeleted = false; // the record must stay: a handed-over message, or a lock, is left
    bool release_failed = false;
    std::vector<sent_entry> carried; // entries of an earlier run's record that still matter
    open_directory queue;
    name_index queue_names;
    number_range numbers;           // taken from the mailer's counter and not yet used
    long messages_left = 0;         // messages still to convert, for the next reservation
    std::vector<sent_message> sent; // handed to the mailer, their messages not yet deleted
    std::size_t sent_jobs = 0;      // the jobs of `sent`
    std::deque<job_files> current;  // the jobs of the message being written
    int left_behind = 0;
    bool first_job = true;
};

// The mailer opens a job's files by these lower-case names only, whatever the directory's case.
std::string job_name(long number, const char* extension) {
    return std::to_string(number) + extension;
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
        forget_lock(run.state, job.lock_path);
    else if (release_lock(run.state, job.lock_path))
        index_remove(run.queue_names, job.lock_path.substr(run.queue.path.size()));
    else
        report(run.state, "Unable to remove lock " + job.lock_path);
    job.lock_path.clear();
}

// Jobs that a run of ours left locked when it died (nobody holds the lock, and it names a process
// of ours that no longer runs) were never handed to the mailer, and their messages are still in the
// gateway directory: they are taken back, so that they neither build up nor hold their numbers
// forever. The mailer's own locks are empty and never touched.
void clear_stale_jobs(outbound_run& run, const std::vector<dir_entry>& entries) {
    for (const dir_entry& entry : entries) {
        std::size_t point = entry.name.find('.');
        if (point == 0 || point == std::string::npos || !same_name(entry.name.substr(point), ".LCK") ||
            entry.name.find_first_not_of("-0123456789") != point)
            continue;
        std::string lock_path = run.queue.path + entry.name;
        if (!seize_stale_lock(run.state, lock_path, our_lock_owner))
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

// Makes the jobs handed over durable, then deletes their messages. False if the flush failed:
// the messages then stay, and the record says they were handed over, so the next run deletes
// them rather than sending them again (the mailer may have sent their jobs already).
bool finish_sent(outbound_run& run) {
    if (run.sent.empty())
        return true;
    if (!sync_directory(run.queue)) {
        report(run.state,
               "Unable to flush " + run.queue.path + ", the messages queued stay until the next run");
        run.undeleted = true;
        run.sent.clear();
        run.sent_jobs = 0;
        return false;
    }
    if (!mark_sent_synced(run.record) && !run.record.failed)
        report(run.state, "Unable to write the record of queued messages in " + run.gateway.path);
    for (const sent_message& message : run.sent) {
        if (message.keep_source)
            continue;
        note_queued(run.state, message.input_path, message.numbers);
        // A message written again since it was read is a new message: it stays, to be sent.
        file_identity now;
        bool known = identify_file_in(run.gateway, message.name, now);
        if (known && !unchanged(now, message.identity)) {
            report(run.state, message.input_path + " changed after it was queued, it will be sent again");
            note_left(run.state, message.input_path, "changed after it was queued: it will be sent again");
            ++run.left_behind;
            continue;
        }
        if (!known || host_unlink(message.input_path.c_str()) != 0) {
            report(run.state, "Unable to delete " + message.input_path);
            note_left(run.state, message.input_path, "queued, but not deleted");
            run.undeleted = true;
            ++run.left_behind;
        }
    }
    host_fsync(run.gateway.fd); // best effort: a message that comes back is in the record
    run.sent.clear();
    run.sent_jobs = 0;
    return true;
}

// Takes back every job of the message being written, which stays where it is.
void remove_current(outbound_run& run) {
    for (job_files& job : run.current)
        remove_job(run, job);
    run.current.clear();
}

// A job file could not be written: what was completed stays complete, the message being converted
// stays where it is (none of its jobs is handed over), and the run ends with status 20.
[[noreturn]] void end_failed_run(outbound_run& run) {
    remove_current(run);
    finish_sent(run);
    end_run(run.state, status_output_failed);
}

[[noreturn]] void fail_job(outbound_run& run, const std::string& path) {
    report(run.state, "Unable to write " + path);
    end_failed_run(run);
}

// Takes the next numbers from the mailer's counter: enough for the messages still to convert.
void reserve_numbers(outbound_run& run) {
    std::string path;
    switch (reserve_queue_numbers(run.state, run.queue, run.messages_left, counter_wait_tenths, run.numbers,
                                  path)) {
    case reserve_outcome::reserved:
        return;
    case reserve_outcome::locked:
        report(run.state, "Unable to take a job number: " + path + " is held by another process");
        end_failed_run(run);
    case reserve_outcome::failed:
        break;
    }
    fail_job(run, path);
}

// Starts the next job of the current message under the next free number: none of n.txt, n.wrk or
// n.lck may exist in any case. Holds n.lck on return.
job_files& take_job_number(outbound_run& run) {
    for (;;) {
        if (run.numbers.count == 0)
            reserve_numbers(run);
        long number = run.numbers.first;
        ++run.numbers.first;
        --run.numbers.count;
        // A lock of another case than ours would not stop our exclusive create: the listing does.
        if (index_holds(run.queue_names, job_name(number, ".txt")) ||
            index_holds(run.queue_names, job_name(number, ".wrk")) ||
            index_holds(run.queue_names, job_name(number, ".lck")))
            continue;
        std::string lock_name = job_name(number, ".lck");
        // Our lock names our program and process, so that one left by a run that died can be told
        // from the mailer's (empty) and cleared.
        lock_result lock = take_lock(run.state, run.queue, lock_name, our_lock_content(run.state));
        if (lock == lock_result::busy)
            continue;
        if (lock == lock_result::failed)
            fail_job(run, run.queue.path + lock_name);
        job_files& job = run.current.emplace_back();
        job.lock_path = run.queue.path + lock_name;
        job.number = number;
        return job;
    }
}

} // namespace

copy_result copy_message(run_state& state, text_stream& in, text_stream& out, long number) {
    copy_result result;
    char piece[piece_limit];
    std::string text;
    bool line_start = true; // the next piece begins a line
    bool in_header = true;  // up to the first empty line
    bool drop_line = false; // the rest of a rewritten "From:" line, or of a "Bcc:" line
    header_field field = header_field::other;
    bool to_logged = false;
    bool tag_pending = false;
    for (;;) {
        std::size_t length = read_piece(in, piece, piece_limit);
        if (length == 0)
            break;
        std::string_view read(piece, length);
        bool begins_line = line_start;
        line_start = read.back() == '\n';
        bool from = false;
        if (begins_line) {
            bool folded = in_header && (read[0] == ' ' || read[0] == '\t');
            if (in_header && read == "\n") {
                in_header = false;
                field = header_field::other;
            } else if (in_header && !folded) {
                field = field_of(read);
            }
            from = is_from_line(read);
            if (from && in_header)
                field = header_field::rewritten; // its folded lines go with it
            // A folded line continues its field: dropped with a rewritten or hidden one.
            drop_line = from || (in_header && (field == header_field::hidden_recipients ||
                                               (folded && field == header_field::rewritten)));
            if (in_header && !folded && !to_logged && is_to_line(read)) {
                to_logged = true;
                log_write(state, "Buffer= ");
                log_write(state, read);
                log_write(state, "\n");
            }
            if (!drop_line && is_mailer_line(read))
                tag_pending = true;
        }
        if (in_header && (field == header_field::recipients || field == header_field::hidden_recipients))
            result.recipient_fields.append(read);
        if (from) {
            text = "From:         " + state.sender_address;
            if (!state.personal_name.empty())
                text += "  " + state.personal_name;
            text += "\n";
        } else if (drop_line) {
            continue;
        } else {
            text.assign(read);
        }
        // The tag goes at the end of the "X-mailer:" line, on the piece that ends it.
        if (tag_pending && !text.empty() && text.back() == '\n') {
            text.pop_back();
            text += gateway_tag;
            tag_pending = false;
        }
        if (from)
            text += "Message-ID:   <" + std::to_string(number) + "@" + state.host_name + ">\n";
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

// The mailer reads each line of a routing file into 256 bytes: a longer one would be cut, and its
// rest taken as a recipient of its own.
constexpr std::size_t routing_line_limit = 254;

enum class job_outcome { written, left, retry };

// Creates the text of a job exclusively; false when the number turned out to be taken (someone
// made that file since the directory was listed). A failure ends the run.
bool create_job_text(outbound_run& run, job_files& job, unsigned mode) {
    job.text_name = job_name(job.number, ".txt");
    std::string text_path = run.queue.path + job.text_name;
    int fd = host_openat(run.queue.fd, job.text_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                         static_cast<mode_t>(mode));
    if (fd < 0) {
        if (errno != EEXIST)
            fail_job(run, text_path);
        index_add(run.queue_names, job.text_name);
        return false;
    }
    job.text_created = true;
    adopt_text(job.text, fd, text_path, text_mode::write);
    use_host_line_ends(job.text);
    return true;
}

// The text of a further job of the same message: the first job's text, byte for byte.
bool copy_job_text(outbound_run& run, const job_files& first, job_files& job) {
    int fd = host_openat(run.queue.fd, first.text_name.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char block[64 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t got = host_read(fd, block, sizeof block);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!write_text(job.text, std::string_view(block, static_cast<std::size_t>(got)))) {
            ok = false;
            break;
        }
    }
    host_close(fd); // read only: nothing depends on the close
    return ok && close_text(job.text);
}

// Writes and names a job's routing file: the host, the sender, the host's recipients. It appears
// whole, and only after the text is complete. False when the name turned out to be taken.
bool write_routing_file(outbound_run& run, job_files& job, const host_recipients& host, unsigned mode) {
    std::string work_name = job_name(job.number, ".wrk");
    std::string work_path = run.queue.path + work_name;
    if (!begin_file(run.queue, job.work, mode))
        fail_job(run, work_path);
    text_stream work;
    adopt_text(work, job.work.fd.release(), work_path, text_mode::write);
    use_host_line_ends(work);
    std::string lines = host.host + "\n" + run.state.sender_address + "\n";
    for (const std::string& recipient : host.recipients)
        lines += recipient + "\n";
    if (!write_text(work, lines) || !flush_text(work))
        fail_job(run, work_path);
    if (!publish_file(run.queue, job.work, work.fd, work_name)) {
        if (errno != EEXIST)
            fail_job(run, work_path);
        index_add(run.queue_names, work_name);
        discard_text(work); // closes the unnamed file, which the job then no longer holds
        return false;
    }
    job.work_published = work_name;
    if (!close_text(work))
        fail_job(run, work_path); // in place, but its close failed: taken back
    index_add(run.queue_names, job.text_name);
    index_add(run.queue_names, work_name);
    return true;
}

// Why a message's recipients cannot be used, or empty when they can.
std::string refusal_of(const std::vector<std::string>& addresses, const address_fault& fault, bool parsed,
                       const std::vector<host_recipients>& hosts) {
    if (!parsed)
        return "has an address that cannot be used in its " + fault.field + " field (" + fault.problem +
               "): " + fault.address;
    if (addresses.empty())
        return "has no recipient";
    for (const host_recipients& host : hosts) {
        if (host.host.size() > routing_line_limit)
            return "has a host name longer than the mailer reads: " + host.host;
        for (const std::string& recipient : host.recipients)
            if (recipient.size() > routing_line_limit)
                return "has an address longer than the mailer reads: " + recipient;
    }
    return {};
}

// One attempt at one message: one job for each host it goes to, handed over together.
job_outcome write_job(outbound_run& run, const std::string& name) {
    run_state& state = run.state;
    std::string input_path = run.gateway.path + name;
    text_stream in;
    file_identity before;
    if (!open_text(in, input_path, text_mode::read) || !identify_open_file(in.fd, before)) {
        report(state, "Unable to open " + input_path + ", left in place");
        note_left(state, input_path, "unable to open");
        return job_outcome::left;
    }
    // A lease is refused exactly while another process has the file open for writing: the client
    // is still writing it. Where no lease can be had at all, the file is taken as it is.
    if (host_read_lease(in.fd, true) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        report(state, input_path + " is still being written, left for the next run");
        note_left(state, input_path, "still being written");
        return job_outcome::left;
    }
    struct stat source {};
    unsigned mode = host_fstat(in.fd, &source) == 0 ? static_cast<unsigned>(source.st_mode) & 0666u : 0600u;
    job_files& first = take_job_number(run);
    if (!create_job_text(run, first, mode)) {
        remove_current(run);
        return job_outcome::retry;
    }
    if (run.first_job) {
        console_print(state, "Sequence name = %s\n\r", (run.queue.path + first.text_name).c_str());
        run.first_job = false;
    }
    console_print(state, "Input file = %s, number = %ld\n\r", input_path.c_str(), first.number);

    copy_result copied = copy_message(state, in, first.text, first.number);
    if (copied.write_failed)
        fail_job(run, first.text.path);
    std::vector<std::string> addresses;
    address_fault fault;
    bool parsed = !copied.read_failed && collect_recipients(copied.recipient_fields, addresses, fault);
    std::vector<host_recipients> hosts = group_by_host(addresses);
    std::string refusal = copied.read_failed ? std::string() : refusal_of(addresses, fault, parsed, hosts);
    file_identity after;
    bool changed = !identify_open_file(in.fd, after) || !unchanged(after, before);
    if (copied.read_failed || !refusal.empty() || changed) {
        // The message stays; its number goes to the next one.
        --run.numbers.first;
        ++run.numbers.count;
        remove_current(run);
        if (copied.read_failed) {
            report(state, "Unable to read " + input_path + ", left in place");
            note_left(state, input_path, "unable to read");
        } else if (changed) {
            report(state, input_path + " changed while it was read, left for the next run");
            note_left(state, input_path, "changed while it was read");
        } else {
            report(state, input_path + " " + refusal + ", left in place");
            note_left(state, input_path, refusal);
        }
        return job_outcome::left;
    }
    close_text(in); // read only (its lease goes with it)
    if (!close_text(first.text))
        fail_job(run, first.text.path);

    for (std::size_t i = 1; i < hosts.size(); ++i) {
        job_files& job = take_job_number(run);
        if (!create_job_text(run, job, mode)) {
            remove_current(run);
            return job_outcome::retry;
        }
        console_print(state, "  and number = %ld for %s\n\r", job.number, hosts[i].host.c_str());
        if (!copy_job_text(run, run.current.front(), job))
            fail_job(run, job.text.path);
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (!write_routing_file(run, run.current[i], hosts[i], mode)) {
            remove_current(run);
            return job_outcome::retry;
        }
    }
    // The record says the message is handed over before its jobs' locks go: a job still under a
    // lock of ours after a crash was not, and the message is sent by the next run.
    sent_message message{input_path, {}, name, before};
    for (const job_files& job : run.current)
        message.numbers.push_back(job.number);
    if (!run.record.fd && !run.record.failed) {
        if (!start_sent_record(run.gateway, run.record, run.boot))
            report(state, "Unable to write the record of queued messages in " + run.gateway.path);
        for (const sent_entry& entry : run.carried) // what the earlier record still has to say
            append_sent(run.record, entry);
    }
    if (!run.record.failed && !append_sent(run.record, sent_entry{name, before, message.numbers}))
        report(state, "Unable to write the record of queued messages in " + run.gateway.path);
    // The jobs are the mailer's once their locks are gone: all of them at once.
    for (job_files& job : run.current) {
        if (!release_lock(state, job.lock_path)) {
            // The job is complete and in the record: the next run finds the lock left and hands
            // the job over then, so the message is neither sent twice nor lost for this host.
            report(state, "Unable to remove lock " + job.lock_path + ", the next run hands job " +
                              std::to_string(job.number) + " over");
            run.release_failed = true;
            run.undeleted = true;
            message.keep_source = true;
        }
    }
    run.current.clear();
    run.sent_jobs += message.numbers.size();
    run.sent.push_back(std::move(message));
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

header_field field_of(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return header_field::other;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1); // the obsolete form allows white space before the colon
    std::string folded = lower_case(std::string(name));
    if (folded == "to" || folded == "cc")
        return header_field::recipients;
    if (folded == "bcc")
        return header_field::hidden_recipients;
    return header_field::other;
}

namespace {

// What an earlier run handed over and could not delete: each message still there as it was when
// its jobs were handed over is deleted now rather than queued again. One whose job is still under
// a lock of ours was not handed over (the run ended first): it is queued again, and the stale job
// is taken back.
void finish_earlier_run(outbound_run& run, std::vector<std::string>& names) {
    std::vector<sent_entry> entries = read_sent_record(run.gateway, run.boot);
    bool deleted = false;
    for (const sent_entry& entry : entries) {
        // A job still under a lock of an earlier run of ours, though its message is in the record:
        // that run ended while it was handing the jobs over. The job is complete: it is handed
        // over now, so that its host gets the message once.
        bool handed_over = true;
        for (long job : entry.jobs) {
            std::string lock = job_name(job, ".lck");
            if (!index_holds(run.queue_names, lock))
                continue;
            std::string lock_path = run.queue.path + lock;
            char text[64];
            int fd = host_openat(run.queue.fd, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
            ssize_t got = fd >= 0 ? host_read(fd, text, sizeof text) : -1;
            if (fd >= 0)
                host_close(fd); // read only
            if (got <= 0 || our_lock_owner(std::string_view(text, static_cast<std::size_t>(got))) == 0)
                continue; // the mailer's: it is sending the job
            bool complete = index_holds(run.queue_names, job_name(job, ".txt")) &&
                            index_holds(run.queue_names, job_name(job, ".wrk"));
            if (complete && seize_stale_lock(run.state, lock_path, our_lock_owner) &&
                release_lock(run.state, lock_path)) {
                index_remove(run.queue_names, lock);
                report(run.state,
                       "Handing over job " + std::to_string(job) + ", left locked by an earlier run");
                continue;
            }
            forget_lock(run.state, lock_path);
            handed_over = false;
        }
        auto listed = std::find(names.begin(), names.end(), entry.name);
        file_identity now;
        if (!handed_over || listed == names.end() || !identify_file_in(run.gateway, entry.name, now) ||
            !unchanged(now, entry.identity))
            continue;
        std::string path = run.gateway.path + entry.name;
        if (host_unlink(path.c_str()) != 0) {
            report(run.state, "Unable to delete " + path + ", queued by an earlier run");
            note_left(run.state, path, "queued by an earlier run, but not deleted");
            run.carried.push_back(entry);
            run.undeleted = true;
            ++run.left_behind;
        } else {
            std::string jobs;
            for (long job : entry.jobs) {
                if (!jobs.empty())
                    jobs += ',';
                jobs += std::to_string(job);
            }
            report(run.state, path + " was queued as job " + jobs + " by an earlier run, deleted now");
            note_queued(run.state, path, entry.jobs);
            deleted = true;
        }
        names.erase(listed);
    }
    if (deleted)
        host_fsync(run.gateway.fd); // best effort: a message that comes back is in the record
    if (!run.undeleted) {
        sent_record old;
        remove_sent_record(run.gateway, old);
    }
}

} // namespace

int convert_outgoing(run_state& state, open_directory& gateway, std::vector<std::string> input_files,
                     const std::string& queue_dir) {
    outbound_run run(state, gateway);
    host_boot_id(run.boot);
    std::string queue_path = resolve_path(queue_dir);
    if (!open_directory_at(run.queue, queue_path, ".pmtoka-"))
        fail_job(run, queue_path);
    console_print(state, "Sequence file = %s\n\r", (run.queue.path + queue_counter_name(run.queue)).c_str());
    // One listing serves the whole run: the index of names in use, and the jobs to take back.
    std::vector<dir_entry> entries;
    if (!host_list_dir(run.queue.path.c_str(), entries))
        fail_job(run, queue_path);
    index_entries(entries, run.queue_names);
    finish_earlier_run(run, input_files);
    clear_stale_temporaries(run.queue, entries);
    clear_stale_jobs(run, entries);

    int stopped_by = 0;
    for (std::size_t i = 0; i < input_files.size(); ++i) {
        if ((stopped_by = stop_signal()) != 0)
            break;
        run.messages_left = static_cast<long>(input_files.size() - i);
        job_outcome outcome = job_outcome::retry;
        while (outcome == job_outcome::retry)
            outcome = write_job(run, input_files[i]);
        if (outcome == job_outcome::left)
            ++run.left_behind;
        if (run.sent_jobs >= sync_batch && !finish_sent(run))
            end_run(state, status_output_failed);
    }
    if (!finish_sent(run) || run.release_failed)
        return status_output_failed;
    if (!run.undeleted && run.record.fd && !remove_sent_record(gateway, run.record))
        report(state, "Unable to remove the record of queued messages in " + gateway.path);
    if (stopped_by != 0) {
        report(state, "Stopped by signal " + std::to_string(stopped_by) +
                          ", the messages not yet queued wait for the next run");
        return 128 + stopped_by;
    }
    return run.left_behind > 0 ? status_partial : status_ok;
}
