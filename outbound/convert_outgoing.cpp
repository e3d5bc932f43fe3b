#include "outbound/convert_outgoing.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/publish_pool.h"
#include "common/queue_counter.h"
#include "outbound/address_list.h"
#include "outbound/hold_message.h"
#include "outbound/sent_record.h"
#include "platform/dos_path.h"
#include "platform/host.h"
#include "platform/stop_signal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr std::size_t piece_limit = 86; // pieces of at most 85 bytes, as the mailer's tools read
// Jobs made durable together before their messages go. Each batch costs a flush of the file
// system and three of the directories: 256 rather than 64 halves a run's time on a disk (measured
// on ext4: 6.4 s against 3.1 s for 10,000 messages), the same on a tmpfs; a power cut may double
// at most one batch, and a batch's locks and records stay small (about 100 KiB).
constexpr std::size_t sync_batch = 256;
// Jobs handed to a worker at once, and how many such hand-overs may wait: each wakes a worker and,
// when the queue was full, the reading side; the messages read and not yet written stay few.
constexpr std::size_t hand_over_jobs = 8;
constexpr int counter_wait_tenths = 30; // how long the mailer's hold on its counter is waited for
constexpr long default_settle_seconds = 5;
constexpr std::size_t quoted_limit = 80; // of an address or host named in a text
const char gateway_tag[] = "  Via Corvane Gateway software.\n";

// One job of a message, written by a worker of the pool: its lock, its text and its routing file
// under its hidden name, which waits for the batch's flush before it gets its name n.wrk and the
// lock goes. A worker calls host intents only: how the job ended is kept here for the reading
// side, which reports it and takes the job back where needed.
struct job_work {
    long number = 0;
    std::string lock_name;
    std::string text_name;
    std::string work_temp;                   // the routing file under its hidden name
    std::shared_ptr<const std::string> text; // the message as converted, shared by its jobs
    std::string routing;                     // the host, the sender, the host's recipients
    unsigned mode = 0;                       // of the message file, for the job's files
    bool lock_made = false;
    bool text_made = false;
    bool work_made = false;
    bool number_taken = false; // one of its names appeared since the listing: sent back
    outcome named;             // of giving the routing file its name, at the flush
    outcome released;          // of removing the lock, at the flush
    outcome failure;           // of the file `failed_name`, when it could not be written
    std::string failed_name;
};

// What a new file of this process in the queue gets unasked, learned from the first one a worker
// makes: the same for every later one (one process, one directory), so the change of owner and of
// mode is left out where it would change nothing. Each worker keeps its own, so none waits for
// another.
struct made_file_facts {
    bool tried = false;
    bool learned = false;     // from the first file; until then, and if that failed, both are done
    bool owner_right = false; // the owner and group are those the job files are given
    unsigned asked = 0;       // the permissions that file was created with
    unsigned stripped = 0;    // those of them the create left out (the umask's, a default ACL's)
};

// What every job of a run shares, read only while the workers run (but for each worker's own slot
// of `made`).
struct job_setting {
    open_directory* queue = nullptr;
    std::string lock_content; // names this process: taken once, not for every lock
    bool privileged = false;
    bool queue_known = false;
    long queue_owner = 0;
    long queue_group = 0;
    std::vector<made_file_facts> made; // one for each worker, and one for the reading side
};

// A message whose jobs (one for each host it goes to) are written, waiting for the batch's flush.
struct sent_message {
    std::string input_path;
    std::string name; // in the gateway directory
    file_identity identity;
    std::vector<std::unique_ptr<job_work>> jobs; // where the workers write them: they stay put
    bool withdrawn = false;                      // a job could not be handed over: the message is sent again
    bool keep_source = false; // a job of it is still locked: the next run hands it over, then deletes
    bool changed = false;     // written again since it was read: a new message, sent again
    outcome deleted;          // of deleting it, at the flush
};

// The files of one job number as the queue's listing at the start shows them.
struct found_job {
    std::string lock;
    std::string text;
    std::string work;
    std::string temp; // a routing file of ours under its hidden name
    bool settled = false;
};

struct outbound_run {
    outbound_run(run_state& run_state_, open_directory& gateway_) : state(run_state_), gateway(gateway_) {}
    run_state& state;
    open_directory& gateway;
    sent_record record;
    std::string boot;
    bool release_failed = false;
    std::vector<sent_entry> carried; // entries that still matter: their messages are not yet deleted
    open_directory queue;
    name_index queue_names;
    std::map<long, found_job> found; // job files found at the start
    number_range numbers;            // taken from the mailer's counter and not yet used
    long messages_left = 0;          // messages still to convert, for the next reservation
    std::vector<sent_message> sent;  // written, waiting for the batch's flush
    std::size_t sent_jobs = 0;       // the jobs of `sent`
    std::size_t settled = 0;         // the messages of `sent` whose jobs' outcomes are seen to
    std::deque<std::string> again;   // messages whose job number was taken meanwhile: sent anew
    std::vector<job_work*> handing;  // jobs of `sent` not yet handed to a worker
    // The messages, a window of the gateway directory's listing at a time (see list_outgoing).
    std::vector<std::string> window;
    std::size_t next = 0;         // the next message of `window`
    std::size_t untaken = 0;      // messages the first listing found that are not taken yet
    std::set<std::string> passed; // messages of this run left in the directory: not taken again
    bool job_failed = false;      // a job could not be written: the run ends after the flush
    job_setting setting;
    publish_pool pool;
    int left_behind = 0;
    bool first_job = true;
    std::string pid_text; // this process, in the names of its hidden routing files
    long settle_ms = default_settle_seconds * 1000;
    bool leases_said = false;
    long queue_owner = 0;
    long queue_group = 0;
    bool queue_known = false;
};

// The mailer opens a job's files by these lower-case names only, whatever the directory's case.
std::string job_name(long number, const char* extension) {
    return std::to_string(number) + extension;
}

std::string jobs_text(const std::vector<long>& jobs) {
    std::string text;
    for (long job : jobs)
        text += (text.empty() ? "" : ",") + std::to_string(job);
    return text;
}

void report(run_state& state, const std::string& text) {
    report_line(state, "pmtoka: " + text);
}

// ": <the system's reason>" for a failure's text, or nothing when there is none.
std::string cause_of(const outcome& result) {
    return result ? std::string() : ": " + describe(result);
}

// At most `quoted_limit` bytes of what a text quotes from a message.
std::string quoted(const std::string& text) {
    return text.size() <= quoted_limit ? text : text.substr(0, quoted_limit) + "...";
}

// Removes one file of a job from the queue directory; one already gone counts as removed.
bool remove_queue_file(outbound_run& run, const std::string& name) {
    if (name.empty())
        return true;
    outcome removed = the_host().remove(run.queue, name);
    if (removed || removed == outcome_kind::missing) {
        index_remove(run.queue_names, name);
        return true;
    }
    report(run.state, "Unable to remove " + run.queue.path + name + cause_of(removed));
    return false;
}

// Takes back a job that will not be handed over: its routing file first (without it the mailer
// sees no job), then its text, then its lock. A file that cannot be removed keeps the job locked,
// so the mailer never takes it: the next run finds the lock stale and takes the job back (its
// message is still in the gateway directory).
void take_back(outbound_run& run, const std::string& temp, const std::string& text, std::string& lock_path) {
    bool removed = remove_queue_file(run, temp) && remove_queue_file(run, text);
    if (lock_path.empty())
        return;
    if (!removed)
        forget_lock(run.state, lock_path);
    else if (outcome released = release_lock(run.state, lock_path))
        index_remove(run.queue_names, lock_path.substr(run.queue.path.size()));
    else
        report(run.state, "Unable to remove lock " + lock_path + cause_of(released));
    lock_path.clear();
}

// Takes back what a worker made of a job: see take_back.
void take_back_work(outbound_run& run, job_work& job) {
    bool removed = (!job.work_made || remove_queue_file(run, job.work_temp)) &&
                   (!job.text_made || remove_queue_file(run, job.text_name));
    job.work_made = false;
    job.text_made = false;
    if (!job.lock_made)
        return;
    job.lock_made = false;
    if (!removed)
        return; // the lock stays: the next run finds it stale (this process gone) and takes the job back
    outcome released = the_host().remove(run.queue, job.lock_name);
    if (released || released == outcome_kind::missing)
        index_remove(run.queue_names, job.lock_name);
    else
        report(run.state, "Unable to remove lock " + run.queue.path + job.lock_name + cause_of(released));
}

// Takes back every job written and not yet handed over; their messages stay.
void take_back_batch(outbound_run& run) {
    for (sent_message& message : run.sent)
        for (auto& job : message.jobs)
            take_back_work(run, *job);
    run.sent.clear();
    run.sent_jobs = 0;
    run.settled = 0;
}

sent_entry entry_of(const sent_message& message) {
    sent_entry entry{message.name, message.identity, {}};
    for (const auto& job : message.jobs)
        entry.jobs.push_back(job->number);
    return entry;
}

// How the workers' jobs ended, once they have (every job, or with one worker the last message's):
// a message with a job that could not be written, or whose number someone took since the
// listing, has all its jobs taken back. The first stays where it is and ends the run after the
// flush; the second is sent again under the next free numbers.
void settle_jobs(outbound_run& run) {
    for (std::size_t i = run.settled; i < run.sent.size();) {
        sent_message& message = run.sent[i];
        bool failed = false;
        bool taken = false;
        for (const auto& job : message.jobs) {
            if (!job->failed_name.empty() && !failed) {
                report(run.state,
                       "Unable to write " + run.queue.path + job->failed_name + cause_of(job->failure));
                failed = true;
            }
            taken = taken || job->number_taken;
        }
        if (!failed && !taken) {
            ++i;
            continue;
        }
        for (auto& job : message.jobs)
            take_back_work(run, *job);
        run.sent_jobs -= message.jobs.size();
        if (failed)
            run.job_failed = true;
        else
            run.again.push_back(message.name);
        run.sent.erase(run.sent.begin() + static_cast<std::ptrdiff_t>(i));
    }
    run.settled = run.sent.size();
}

// Starts the record for the next batch once the last one's messages are deleted for good.
void restart_record(outbound_run& run) {
    if (!restart_sent_record(run.record, run.boot, run.carried))
        report(run.state, "Unable to write the record of queued messages in " + run.gateway.path +
                              cause_of(run.record.failure));
}

void write_job_files(job_setting& setting, job_work& job, unsigned worker);

// Hands the jobs read since the last time to a worker, as one piece of work: one wakeup of a
// worker and of the reading side for several jobs rather than for each.
void hand_over(outbound_run& run) {
    if (run.handing.empty())
        return;
    std::function<void(unsigned)> work = [&setting = run.setting,
                                          jobs = std::move(run.handing)](unsigned worker) {
        for (job_work* job : jobs)
            write_job_files(setting, *job, worker);
    };
    run.handing = {};
    // With the workers' queue full, the reading side writes these jobs itself rather than wait.
    unsigned workers = pool_workers(run.pool);
    if (workers == 1 || !offer_job(run.pool, work))
        work(workers == 1 ? 0 : workers);
}

// Runs `step` for each of `count` items on the workers, a share of them each (tiny steps such as a
// rename cost less than handing each over), and waits for all: a barrier. With one worker, in
// order on this thread.
template <typename step_type> void on_workers(outbound_run& run, std::size_t count, const step_type& step) {
    std::size_t shares = std::min<std::size_t>(pool_workers(run.pool), count);
    for (std::size_t share = 0; share < shares; ++share)
        submit_job(run.pool, [&step, share, shares, count](unsigned) {
            for (std::size_t i = count * share / shares; i < count * (share + 1) / shares; ++i)
                step(i);
        });
    wait_for_jobs(run.pool);
}

// The batch's flush: its jobs are made durable, the record says so, their routing files get their
// names and their locks go (they are the mailer's from then on), and then their messages are
// deleted. False if it failed: what is not handed over is taken back (its message stays and is
// sent by a later run), and what is handed over keeps its message until the next run deletes it.
bool finish_sent(outbound_run& run) {
    hand_over(run);
    wait_for_jobs(run.pool); // the barrier: every job of the batch written
    settle_jobs(run);
    if (run.sent.empty())
        return true;
    run_state& state = run.state;
    if (outcome flushed = the_host().flush_file_system(run.queue); !flushed) {
        report(state, "Unable to flush " + run.queue.path + cause_of(flushed) +
                          ", the messages stay for the next run");
        take_back_batch(run);
        return false;
    }
    std::string entries; // about 120 bytes a line
    entries.reserve(run.sent.size() * 128 + 16);
    for (const sent_message& message : run.sent)
        append_sent_entry(entries, entry_of(message));
    bool recorded = record_sent_batch(run.record, entries);
    entries = std::string();
    if (!recorded) {
        outcome error = run.record.failure;
        // The record may say "synced" all the same: each job is said, durably, to be taken back,
        // and then is. Where even that cannot be made durable the jobs (on the disk by now) are
        // handed over and only their messages stay: taken back, a record that said "synced" after
        // all would have the next run delete messages whose jobs are gone. A message sent again
        // is the lesser fault.
        bool withdrawn = true;
        for (const sent_message& message : run.sent)
            for (const auto& job : message.jobs)
                withdrawn = withdrawn && withdraw_sent_job(run.record, job->number);
        if (withdrawn) {
            report(state, "Unable to write the record of queued messages in " + run.gateway.path +
                              cause_of(error) + ", the messages stay for the next run");
            take_back_batch(run);
            return false;
        }
        report(state, "Unable to write the record of queued messages in " + run.gateway.path +
                          cause_of(error) + ", the messages queued stay until the next run");
    }
    // Each step of the hand-over is the workers' for all the jobs at once, and a barrier.
    open_directory& queue = run.queue;
    std::vector<job_work*> jobs;
    for (sent_message& message : run.sent)
        for (auto& each : message.jobs)
            jobs.push_back(each.get());
    on_workers(run, jobs.size(), [&](std::size_t i) {
        jobs[i]->named = the_host().move(queue, jobs[i]->work_temp, queue, job_name(jobs[i]->number, ".wrk"));
    });
    for (sent_message& message : run.sent) {
        for (auto& each : message.jobs) {
            job_work& job = *each;
            std::string work_name = job_name(job.number, ".wrk");
            outcome error = job.named;
            if (error) {
                index_add(run.queue_names, work_name);
                job.work_made = false;
                continue;
            }
            // Another program took the number meanwhile (the original NOS takes its numbers without
            // the counter's lock): its job is left alone, and this message goes again.
            report(state, "Unable to name " + run.queue.path + work_name + cause_of(error) +
                              (error == outcome_kind::exists
                                   ? " (another program took job number " + std::to_string(job.number) +
                                         "), " + message.input_path + " will be sent again"
                                   : ", " + message.input_path + " will be sent again"));
            withdraw_sent_job(run.record, job.number);
            if (error == outcome_kind::exists)
                job.text_made = false; // named by the other program's job: left to it
            take_back_work(run, job);
            message.withdrawn = true;
        }
    }
    outcome durable = the_host().make_durable(run.queue);
    bool named = static_cast<bool>(durable);
    if (!named)
        report(state, "Unable to flush " + run.queue.path + cause_of(durable) +
                          ", the messages queued stay until the next run");
    std::erase_if(jobs, [](const job_work* job) { return !job->lock_made; });
    on_workers(run, jobs.size(),
               [&](std::size_t i) { jobs[i]->released = the_host().remove(queue, jobs[i]->lock_name); });
    for (sent_message& message : run.sent) {
        for (auto& each : message.jobs) {
            job_work& job = *each;
            if (!job.lock_made)
                continue;
            job.lock_made = false;
            outcome released = job.released;
            if (released || released == outcome_kind::missing) {
                index_remove(run.queue_names, job.lock_name);
                continue;
            }
            // The job is complete and in the record: the next run finds the lock left and hands
            // the job over then, so the message is neither sent twice nor lost for this host.
            report(state, "Unable to remove lock " + run.queue.path + job.lock_name + cause_of(released) +
                              ", the next run hands job " + std::to_string(job.number) + " over");
            run.release_failed = true;
            message.keep_source = true;
        }
    }
    // The locks' removal on disk before the messages go: the jobs are the mailer's by then.
    if (named && !(durable = the_host().make_durable(run.queue))) {
        report(state, "Unable to flush " + run.queue.path + cause_of(durable) +
                          ", the messages queued stay until the next run");
        named = false;
    }
    // A message written again since it was read is a new message: it stays, to be sent.
    open_directory& gateway = run.gateway;
    std::vector<sent_message*> done;
    for (sent_message& message : run.sent)
        if (!message.withdrawn && !message.keep_source && named && recorded)
            done.push_back(&message);
    on_workers(run, done.size(), [&](std::size_t i) {
        sent_message& message = *done[i];
        file_identity now;
        outcome known = the_host().identify_in(gateway, message.name, now);
        message.changed = known && !unchanged(now, message.identity);
        if (!message.changed)
            message.deleted = known ? the_host().remove(gateway, message.name) : known;
    });
    for (sent_message& message : run.sent) {
        std::vector<long> numbers = entry_of(message).jobs;
        bool gone = !message.withdrawn && !message.keep_source && named && recorded && !message.changed &&
                    message.deleted;
        if (!gone)
            run.passed.insert(message.name); // stays in the directory: not taken again by this run
        if (message.withdrawn) {
            note_left(state, message.input_path, "a job number was taken meanwhile: it will be sent again");
            ++run.left_behind;
            continue;
        }
        note_queued(state, message.input_path, numbers);
        if (message.keep_source || !named || !recorded) {
            run.carried.push_back(entry_of(message));
            if (!named || !recorded)
                ++run.left_behind;
            continue;
        }
        if (message.changed) {
            report(state, message.input_path + " changed after it was queued, it will be sent again");
            note_left(state, message.input_path, "changed after it was queued: it will be sent again");
            ++run.left_behind;
            continue;
        }
        if (outcome deleted = message.deleted; !deleted) {
            report(state, "Unable to delete " + message.input_path + cause_of(deleted));
            note_left(state, message.input_path, "queued, but not deleted");
            run.carried.push_back(entry_of(message));
            ++run.left_behind;
        }
    }
    run.sent.clear();
    run.sent_jobs = 0;
    run.settled = 0;
    // The deletions on disk before the record forgets them; otherwise it keeps saying it all.
    if (named && recorded && the_host().make_durable(run.gateway))
        restart_record(run);
    return named && recorded;
}

// A job file could not be written: what was completed stays complete, the message being converted
// stays where it is (none of its jobs is handed over), and the run ends with status 20.
// Ends the run with `status`; the record goes if nothing it says still matters.
[[noreturn]] void end_outbound_run(outbound_run& run, int status) {
    wait_for_jobs(run.pool); // nothing of the run may be touched by a worker as it ends
    if (run.carried.empty() && run.sent.empty() && run.record.file)
        remove_sent_record(run.gateway, run.record);
    end_run(run.state, status);
}

[[noreturn]] void end_failed_run(outbound_run& run) {
    finish_sent(run);
    end_outbound_run(run, status_output_failed);
}

[[noreturn]] void fail_job(outbound_run& run, const std::string& path, const outcome& error) {
    report(run.state, "Unable to write " + path + cause_of(error));
    end_failed_run(run);
}

// Takes the next numbers from the mailer's counter: enough for the messages still to convert.
void reserve_numbers(outbound_run& run) {
    std::string path;
    outcome failure;
    switch (reserve_queue_numbers(run.state, run.queue, run.messages_left, counter_wait_tenths, run.numbers,
                                  path, failure)) {
    case reserve_outcome::reserved:
        return;
    case reserve_outcome::locked:
        report(run.state, "Unable to take a job number: " + path + " is held by another process");
        end_failed_run(run);
    case reserve_outcome::failed:
        break;
    }
    fail_job(run, path, failure);
}

// The next free job number: none of n.txt, n.wrk or n.lck may exist in any case. A lock of
// another case than ours would not stop our exclusive create: the listing does. A name made
// since the listing is found by the worker, which sends the job back.
long take_job_number(outbound_run& run) {
    for (;;) {
        if (run.numbers.count == 0)
            reserve_numbers(run);
        long number = run.numbers.first;
        ++run.numbers.first;
        --run.numbers.count;
        if (!index_holds(run.queue_names, job_name(number, ".txt")) &&
            !index_holds(run.queue_names, job_name(number, ".wrk")) &&
            !index_holds(run.queue_names, job_name(number, ".lck")))
            return number;
    }
}

// A header line start that may yet turn out to begin a recipients field: a name of at most three
// characters ("To", "Cc", "Bcc") and blanks, with no colon and no line end so far.
bool undecided_field(std::string_view start) {
    if (start.empty() || start.back() == '\n' || start.find(':') != std::string_view::npos)
        return false;
    std::size_t name = 0;
    while (name < start.size() && start[name] > ' ' && start[name] <= '~')
        ++name;
    if (name == 0 || name > 3)
        return false;
    return start.find_first_not_of(" \t", name) == std::string_view::npos;
}

} // namespace

namespace {

// The copy into memory: the workers write it, as often as the message has hosts.
copy_result convert_message(run_state& state, text_stream& in, std::string& out, long number) {
    copy_result result;
    char piece[piece_limit];
    std::string text;
    bool line_start = true; // the next piece begins a line
    bool in_header = true;  // up to the first empty line
    bool drop_line = false; // the rest of a rewritten "From:" line, or of a "Bcc:" line
    header_field field = header_field::other;
    bool to_logged = false;
    bool tag_pending = false;
    std::string held; // the start of a header line whose field is not known yet: a name and blanks
    std::string joined;
    for (bool ended = false; !ended;) {
        std::size_t length = read_piece(in, piece, piece_limit);
        ended = length == 0;
        std::string_view read(piece, length);
        // A field's name is decided from the whole line start: "Bcc" and 81 blanks before its
        // colon span two pieces.
        if (!held.empty() || (!ended && line_start && in_header && undecided_field(read))) {
            held.append(read);
            if (!ended && undecided_field(held))
                continue;
            joined = std::move(held);
            held.clear();
            read = joined;
        }
        if (read.empty())
            break;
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
        out += text;
    }
    if (tag_pending)
        out += gateway_tag;
    result.read_failed = has_failed(in);
    return result;
}

} // namespace

copy_result copy_message(run_state& state, text_stream& in, text_stream& out, long number) {
    std::string text;
    copy_result result = convert_message(state, in, text, number);
    if (!result.read_failed && !write_text(out, text))
        result.write_failed = true;
    return result;
}

namespace {

// The mailer reads each line of a routing file into 256 bytes: a longer one would be cut, and its
// rest taken as a recipient of its own.
constexpr std::size_t routing_line_limit = 254;

// `waiting`: still being written, for a later run; not a failure.
enum class job_outcome { written, left, waiting, retry };

// A job file is for the mailer's account: the queue directory's group, read and write for owner
// and group, others only where the message allowed them to read it; run as root, the queue
// directory's owner too, so that the mailer and the next run of the service account can use it.
unsigned job_file_mode(unsigned source_mode) {
    return 0660u | (source_mode & 0004u);
}

bool owner_wanted(const job_setting& setting, const file_identity& made) {
    if (!setting.queue_known)
        return true; // nothing to give
    return made.group == setting.queue_group && (!setting.privileged || made.owner == setting.queue_owner);
}

// The first file a worker makes, as it was made (created with `asked`), tells what the later ones get.
void learn_made_file(const job_setting& setting, made_file_facts& facts, const host_file& file,
                     unsigned asked) {
    facts.tried = true;
    file_identity made;
    if (!the_host().identify(file, made))
        return; // not known: every file gets both changes, as they always may
    facts.learned = true;
    facts.owner_right = owner_wanted(setting, made);
    facts.asked = asked;
    facts.stripped = asked & ~made.mode;
}

bool owner_change_needed(const made_file_facts& facts) {
    return !facts.learned || !facts.owner_right;
}

void give_job_file(const job_setting& setting, made_file_facts& facts, const host_file& file, unsigned mode) {
    if (!facts.tried)
        learn_made_file(setting, facts, file, mode);
    if (setting.queue_known && owner_change_needed(facts)) {
        if (setting.privileged)
            the_host().set_owner(file, setting.queue_owner, setting.queue_group);
        else
            the_host().set_owner(file, -1, setting.queue_group); // not a member: the umask's group
    }
    // Created with `mode`: changed only where the create may have left some of it out.
    if (!facts.learned || (mode & ~facts.asked) != 0 || (mode & facts.stripped) != 0)
        the_host().set_mode(file, mode); // best effort: the file is complete either way
}

// Writes `text` into a new file of the queue as it is (line feeds, as the mailer reads them), in
// one write, and closes it; false (the job says why) when it could not be written.
bool write_queue_file(const job_setting& setting, made_file_facts& facts, job_work& job,
                      const std::string& name, host_file&& file, std::string_view text) {
    give_job_file(setting, facts, file, job_file_mode(job.mode));
    outcome written = text.empty() ? outcome{} : the_host().write(file, text.data(), text.size(), 0);
    outcome closed = the_host().close(file);
    if (written && closed)
        return true;
    job.failed_name = name;
    job.failure = written ? closed : written;
    return false;
}

// A worker's part of a job: its lock n.lck (whole before it has its name, naming this process, so
// that one a dead run left is told from the mailer's, which is empty), its text n.txt, and its
// routing file under the hidden name `.pmtoka-<pid>-<n>.wrk`, which the batch's flush names n.wrk
// and by which a run that finds it after a power cut knows the job for one of ours. The lock keeps
// no descriptor: a message to thousands of hosts would hold thousands until the flush. A name
// that someone made since the listing sends the job back.
void write_job_files(job_setting& setting, job_work& job, unsigned worker) {
    host& h = the_host();
    open_directory& queue = *setting.queue;
    made_file_facts& facts = setting.made[worker];
    pending_file lock;
    outcome made = h.begin_file(queue, lock, 0600);
    // Made as root, the lock is the queue owner's before it has a name: one that a crash leaves
    // must not stop the service account's next run (nor the mailer) from clearing it.
    if (made && setting.privileged && setting.queue_known && owner_change_needed(facts))
        h.set_owner(lock.file, setting.queue_owner, setting.queue_group); // best effort
    if (made)
        made = h.write(lock.file, setting.lock_content.data(), setting.lock_content.size(), -1);
    if (made)
        made = h.publish(queue, lock, lock.file, job.lock_name);
    if (!made) {
        h.abandon(queue, lock);
        job.number_taken = made == outcome_kind::exists;
        if (!job.number_taken) {
            job.failed_name = job.lock_name;
            job.failure = made;
        }
        return;
    }
    job.lock_made = true;
    h.close(lock.file); // only its name matters now

    host_file file;
    unsigned mode = job_file_mode(job.mode);
    made = h.create_new(queue, job.text_name, mode, file);
    if (!made) {
        job.number_taken = made == outcome_kind::exists;
        if (!job.number_taken) {
            job.failed_name = job.text_name;
            job.failure = made;
        }
        return;
    }
    job.text_made = true;
    bool written = write_queue_file(setting, facts, job, job.text_name, std::move(file), *job.text);
    job.text.reset(); // the message's text goes with its last job
    if (!written)
        return;

    made = h.create_new(queue, job.work_temp, mode, file);
    // A leftover of an earlier process of the same id: ours, never opened, made anew.
    if (made == outcome_kind::exists) {
        outcome removed = h.remove(queue, job.work_temp);
        made = removed ? h.create_new(queue, job.work_temp, mode, file) : made;
    }
    if (!made) {
        job.failed_name = job.work_temp;
        job.failure = made;
        return;
    }
    job.work_made = true;
    write_queue_file(setting, facts, job, job.work_temp, std::move(file), job.routing);
}

// Why a message's recipients cannot be used, or empty when they can.
std::string refusal_of(const std::vector<std::string>& addresses, const address_fault& fault, bool parsed,
                       const std::vector<host_recipients>& hosts) {
    if (!parsed)
        return "has an address that cannot be used in its " + quoted(fault.field) + " field (" +
               fault.problem + "): " + quoted(fault.address);
    if (addresses.empty())
        return "has no recipient";
    for (const host_recipients& host : hosts) {
        if (host.host.size() > routing_line_limit)
            return "has a host name longer than the mailer reads: " + quoted(host.host);
        for (const std::string& recipient : host.recipients)
            if (recipient.size() > routing_line_limit)
                return "has an address longer than the mailer reads: " + quoted(recipient);
    }
    return {};
}

// Where no read lease can be had (a message of another account, a network share), a message is
// taken only once it has been quiet for the settle time: its size and times the same at two looks
// that far apart. One last changed longer ago than that is quiet already.
bool quiet_long_enough(outbound_run& run, const host_file& file, const file_identity& first) {
    if (run.settle_ms <= 0)
        return true;
    long long now = 0;
    long long changed = std::max(first.modified_ns, first.changed_ns);
    long long waited_ms = the_host().clock_now(now) ? (now - changed) / 1000000 : 0;
    if (waited_ms >= run.settle_ms)
        return true;
    the_host().pause(static_cast<long>(run.settle_ms - std::max(0LL, waited_ms)));
    file_identity second;
    return the_host().identify(file, second) && unchanged(second, first);
}

// One attempt at one message: one job for each host it goes to, written under their locks.
job_outcome write_job(outbound_run& run, const std::string& name) {
    run_state& state = run.state;
    std::string input_path = run.gateway.path + name;
    // Opened so that it is busy exactly while another process has the file open for writing: the
    // client is still writing it. A message left for that reason is sent by a later run, as normal.
    host_file file;
    outcome leased = the_host().open_read_in(run.gateway, name, file, read_share::no_writer, true);
    outcome opened = leased;
    if (leased == outcome_kind::failed) // no leases here: opened without one
        opened = the_host().open_read_in(run.gateway, name, file, read_share::any, true);
    text_stream in;
    file_identity before;
    if (opened)
        opened = the_host().identify(file, before);
    if (!opened && leased != outcome_kind::busy) {
        report(state, "Unable to open " + input_path + cause_of(opened) + ", left in place");
        note_left(state, input_path, "unable to open");
        return job_outcome::left;
    }
    bool writing = leased == outcome_kind::busy;
    if (leased == outcome_kind::failed) {
        if (!run.leases_said) {
            report(state, "Read leases are not available in " + state.gateway_dir + cause_of(leased) +
                              (run.settle_ms > 0 ? ", a message is sent once unchanged for " +
                                                       std::to_string(run.settle_ms / 1000) + " s"
                                                 : ", messages are sent as they are (PMTOKA_SETTLE=0)"));
            run.leases_said = true;
        }
        writing = !quiet_long_enough(run, file, before);
    }
    if (writing) {
        report(state, input_path + " is still being written, left for the next run");
        note_left(state, input_path, "still being written");
        return job_outcome::waiting;
    }
    adopt_text(in, std::move(file), input_path, text_mode::read);
    // Its size is known: a read that finds more would be a change, which the look after the read
    // finds anyway (its size and times), so no read is made to find the end.
    in.known_size = before.size;
    unsigned mode = before.mode & 0666u;
    long first_number = take_job_number(run);
    if (run.first_job) {
        console_print(state, "Sequence name = %s\n\r",
                      (run.queue.path + job_name(first_number, ".txt")).c_str());
        run.first_job = false;
    }
    console_print(state, "Input file = %s, number = %ld\n\r", input_path.c_str(), first_number);
    auto text = std::make_shared<std::string>();
    copy_result copied = convert_message(state, in, *text, first_number);
    std::vector<std::string> addresses;
    address_fault fault;
    bool parsed = !copied.read_failed && collect_recipients(copied.recipient_fields, addresses, fault);
    std::vector<host_recipients> hosts = group_by_host(addresses);
    std::string refusal = copied.read_failed ? std::string() : refusal_of(addresses, fault, parsed, hosts);
    file_identity after;
    bool changed = !the_host().identify(in.file, after) || !unchanged(after, before);
    if (copied.read_failed || !refusal.empty() || changed) {
        // The message stays; its number goes to the next one.
        --run.numbers.first;
        ++run.numbers.count;
        if (copied.read_failed) {
            report(state, "Unable to read " + input_path + cause_of(in.failure) + ", left in place");
            note_left(state, input_path, "unable to read");
        } else if (changed) {
            report(state, input_path + " changed while it was read, left for the next run");
            note_left(state, input_path, "changed while it was read");
        } else {
            close_text(in); // read only; the message is moved next
            hold_refused_message(state, run.gateway, name, before, refusal);
        }
        return job_outcome::left;
    }
    close_text(in); // read only (its lease goes with it)

    // Numbers for the other hosts' jobs are taken from the counter at once; each job's files are
    // a worker's to write.
    run.messages_left += static_cast<long>(hosts.size()) - 1;
    sent_message message{input_path, name, before, {}, false, false, false, {}};
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto job = std::make_unique<job_work>();
        job->number = i == 0 ? first_number : take_job_number(run);
        job->lock_name = job_name(job->number, ".lck");
        job->text_name = job_name(job->number, ".txt");
        job->work_temp = run.queue.temp_prefix + run.pid_text + "-" + std::to_string(job->number) + ".wrk";
        job->text = text;
        job->routing = hosts[i].host + "\n" + state.sender_address + "\n";
        for (const std::string& recipient : hosts[i].recipients)
            job->routing += recipient + "\n";
        job->mode = mode;
        index_add(run.queue_names, job->lock_name);
        index_add(run.queue_names, job->text_name);
        if (i > 0)
            console_print(state, "  and number = %ld for %s\n\r", job->number, hosts[i].host.c_str());
        message.jobs.push_back(std::move(job));
    }
    text.reset();
    run.sent_jobs += message.jobs.size();
    run.sent.push_back(std::move(message));
    for (auto& job : run.sent.back().jobs)
        run.handing.push_back(job.get());
    if (pool_workers(run.pool) > 1) {
        if (run.handing.size() >= hand_over_jobs)
            hand_over(run);
        return job_outcome::written; // seen to at the batch's flush
    }
    hand_over(run);
    // One worker: the jobs are written already, and seen to at once, as a run without a pool would.
    settle_jobs(run);
    if (run.job_failed)
        end_failed_run(run);
    if (!run.again.empty()) {
        run.again.clear();
        return job_outcome::retry;
    }
    return job_outcome::written;
}

// ---- what an earlier run left

// The number of a job file's stem: digits only, 1 to 999,999,999; 0 for anything else.
long number_of(const std::string& stem) {
    if (stem.empty() || stem.size() > 9 || stem.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::strtol(stem.c_str(), nullptr, 10);
}

// Our hidden routing file ".pmtoka-<pid>-<n>.wrk": the job number, and the process that wrote it.
long temp_number(const std::string& name, const std::string& prefix, long& pid) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 7 ||
        name.compare(name.size() - 4, 4, ".wrk") != 0)
        return 0;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    std::size_t dash = middle.find('-');
    if (dash == std::string::npos)
        return 0;
    pid = number_of(middle.substr(0, dash));
    return pid == 0 ? 0 : number_of(middle.substr(dash + 1));
}

// A job text alone, without its routing file, a lock or our hidden routing file, is no job: the
// mailer never sends it. One last changed before the machine booted is what a power cut left of a
// job that was never handed over (its message is still in the gateway directory, or it was the
// mailer's own and never complete): it is removed, so that it does not hold its number forever.
void remove_orphan_text(outbound_run& run, found_job& job) {
    long long booted = 0;
    file_identity text;
    if (!job.lock.empty() || !job.temp.empty() || !job.work.empty() || job.text.empty() ||
        !the_host().boot_time(booted) || !the_host().identify_in(run.queue, job.text, text) ||
        text.changed_ns >= booted * 1000000000LL || text.links != 1)
        return;
    report(run.state, "Removing " + run.queue.path + job.text +
                          ", a job text without its routing file left from before the machine booted");
    if (remove_queue_file(run, job.text))
        job.text.clear();
}

// What the queue's listing shows, taken an entry at a time (a queue of 100,000 jobs is no copy
// of its listing): every name goes into the index; the numbers with a lock or one of our hidden
// routing files are the jobs an earlier run may have left; job texts are kept as numbers, for the
// texts that stand alone; other temporaries of ours, for their clearing.
struct queue_listing {
    std::vector<std::uint32_t> texts;
    std::vector<dir_entry> temporaries;
};

outcome list_queue(outbound_run& run, queue_listing& listing) {
    run.queue_names = name_index{};
    return the_host().list_each(run.queue.path, [&](dir_entry& entry) {
        index_add(run.queue_names, entry.name);
        long pid = 0;
        if (long number = temp_number(entry.name, run.queue.temp_prefix, pid)) {
            run.found[number].temp = entry.name;
            return;
        }
        if (entry.name.compare(0, run.queue.temp_prefix.size(), run.queue.temp_prefix) == 0) {
            listing.temporaries.push_back(std::move(entry));
            return;
        }
        std::size_t point = entry.name.find('.');
        long number = point == std::string::npos ? 0 : number_of(entry.name.substr(0, point));
        if (number == 0)
            return;
        std::string extension = entry.name.substr(point);
        if (same_name(extension, ".lck"))
            run.found[number].lock = entry.name;
        else if (extension == ".txt" && !index_holds(run.queue_names, job_name(number, ".wrk")))
            listing.texts.push_back(static_cast<std::uint32_t>(number)); // its routing file not seen yet
    });
}

// The jobs left behind: each found number gets its text and routing file as the index has them;
// a text that stands alone (no lock, routing file or hidden routing file) may be an orphan.
void find_jobs(outbound_run& run, const queue_listing& listing) {
    for (auto& [number, job] : run.found) {
        if (std::string text = job_name(number, ".txt"); index_holds(run.queue_names, text))
            job.text = text;
        if (std::string work = job_name(number, ".wrk"); index_holds(run.queue_names, work))
            job.work = work;
    }
    for (std::uint32_t number : listing.texts) {
        if (run.found.count(number) != 0 || index_holds(run.queue_names, job_name(number, ".wrk")))
            continue;
        found_job alone;
        alone.text = job_name(number, ".txt");
        remove_orphan_text(run, alone);
    }
    for (auto it = run.found.begin(); it != run.found.end();) {
        remove_orphan_text(run, it->second);
        it = it->second.lock.empty() && it->second.temp.empty() ? run.found.erase(it) : std::next(it);
    }
}

enum class seized { no, ours, not_ours };

// Takes over a job lock that nobody holds any more: one of ours whose process is gone, or any lock
// (ours or the mailer's, empty or not) last changed before the machine booted, and says whose it
// was by its content.
seized seize_job_lock(outbound_run& run, const std::string& name) {
    seized_lock found;
    if (!seize_stale_lock(run.state, run.queue.path + name, our_lock_owner, &found))
        return seized::no;
    return found.ours ? seized::ours : seized::not_ours;
}

// What a lock's content says: a lock of a pmtoka or katopm run, or not.
bool lock_names_ours(outbound_run& run, const std::string& name) {
    char text[64];
    host_file file; // read only
    std::size_t got = 0;
    return the_host().open_read_in(run.queue, name, file, read_share::any, false) &&
           the_host().read(file, text, sizeof text, -1, got) && got > 0 &&
           our_lock_owner(std::string_view(text, got)) != 0;
}

void drop_lock_name(outbound_run& run, found_job& job) {
    index_remove(run.queue_names, job.lock);
    job.lock.clear();
}

// Gives a complete job of ours its routing file's name, if it has not got it yet.
bool name_routing_file(outbound_run& run, long number, found_job& job) {
    if (!job.work.empty() || job.temp.empty() || job.text.empty())
        return !job.work.empty() && !job.text.empty();
    std::string work_name = job_name(number, ".wrk");
    outcome named = the_host().move(run.queue, job.temp, run.queue, work_name);
    if (named)
        named = the_host().make_durable(run.queue);
    if (!named) {
        report(run.state, "Unable to name " + run.queue.path + work_name + cause_of(named));
        return false;
    }
    index_add(run.queue_names, work_name);
    job.work = work_name;
    job.temp.clear();
    return true;
}

// Takes back a job of ours left by an earlier run: its message is still in the gateway directory.
void take_back_found(outbound_run& run, long number, found_job& job) {
    report(run.state, "Taking back job " + std::to_string(number) + ", left unfinished by an earlier run");
    std::string lock_path = job.lock.empty() ? std::string() : run.queue.path + job.lock;
    take_back(run, job.temp, job.text, lock_path);
    job = found_job{};
    job.settled = true;
}

enum class recorded_job { handed_over, held, taken_back };

// A job of a message that an earlier run recorded as flushed: finished now (its routing file named,
// its lock removed), so that its host gets the message once.
recorded_job finish_recorded_job(outbound_run& run, long number) {
    auto it = run.found.find(number);
    if (it == run.found.end())
        return recorded_job::handed_over; // and perhaps sent and deleted by the mailer since
    found_job& job = it->second;
    job.settled = true;
    if (!job.lock.empty()) {
        seized lock = seize_job_lock(run, job.lock);
        if (lock == seized::no) // the mailer's (it is sending the job), or a live run's
            return lock_names_ours(run, job.lock) ? recorded_job::held : recorded_job::handed_over;
        if (lock == seized::not_ours && job.temp.empty()) {
            // The mailer's, from before the machine booted: only the lock is broken.
            report(run.state,
                   "Breaking lock " + run.queue.path + job.lock + ", left from before the machine booted");
            if (release_lock(run.state, run.queue.path + job.lock))
                drop_lock_name(run, job);
            return recorded_job::handed_over;
        }
    }
    if (!name_routing_file(run, number, job)) {
        if (job.lock.empty())
            return recorded_job::handed_over; // no lock, no routing file: the mailer's doing
        take_back_found(run, number, job);
        return recorded_job::taken_back;
    }
    if (job.lock.empty())
        return recorded_job::handed_over;
    std::string lock_path = run.queue.path + job.lock;
    if (outcome released = release_lock(run.state, lock_path); !released) {
        report(run.state, "Unable to remove lock " + lock_path + cause_of(released));
        return recorded_job::held;
    }
    drop_lock_name(run, job);
    report(run.state, "Handing over job " + std::to_string(number) + ", left locked by an earlier run");
    return recorded_job::handed_over;
}

// Job files that a run of ours left when it died and that no record speaks for: a job still under
// its lock was never handed over (its message is still in the gateway directory) and is taken
// back, so that jobs neither build up nor hold their numbers forever. A lock from before the boot
// that is empty (the mailer's, or one of ours whose content a power cut lost: then our hidden
// routing file is beside it) is broken; the mailer's job itself is never touched.
void clear_stale_jobs(outbound_run& run) {
    for (auto& [number, job] : run.found) {
        if (job.settled)
            continue;
        if (!job.lock.empty()) {
            seized lock = seize_job_lock(run, job.lock);
            if (lock == seized::no)
                continue;
            bool ours_lost = lock == seized::not_ours && !job.temp.empty() && job.work.empty();
            if (lock == seized::ours && !job.work.empty()) {
                // Complete and named: it may have been handed over; sent rather than lost.
                std::string lock_path = run.queue.path + job.lock;
                report(run.state,
                       "Handing over job " + std::to_string(number) + ", left locked by an earlier run");
                if (release_lock(run.state, lock_path))
                    drop_lock_name(run, job);
            } else if (lock == seized::ours || ours_lost) {
                take_back_found(run, number, job);
            } else {
                report(run.state, "Breaking lock " + run.queue.path + job.lock +
                                      ", left from before the machine booted");
                if (release_lock(run.state, run.queue.path + job.lock))
                    drop_lock_name(run, job);
                remove_orphan_text(run, job);
            }
            continue;
        }
        // Our hidden routing file without its lock: left by a process that no longer runs.
        long pid = 0;
        temp_number(job.temp, run.queue.temp_prefix, pid);
        if (pid == the_host().process_id() || the_host().process_alive(pid))
            continue;
        if (job.work.empty())
            take_back_found(run, number, job);
        else
            remove_queue_file(run, job.temp);
    }
}

// A message that is not to be taken from the listing: out of the window, and out of the count of
// those still to take.
void set_aside(outbound_run& run, const std::string& name) {
    auto at = std::find(run.window.begin() + static_cast<std::ptrdiff_t>(run.next), run.window.end(), name);
    if (at != run.window.end())
        run.window.erase(at);
    run.untaken -= run.untaken > 0 ? 1 : 0;
}

// What an earlier run made durable and could not finish: each job the record names is finished and
// each message still there as it was is deleted now rather than queued again. The messages whose
// jobs cannot be finished stay, and so does what the record says of them.
void finish_earlier_run(outbound_run& run, const std::vector<sent_entry>& entries) {
    bool deleted = false;
    for (const sent_entry& entry : entries) {
        bool held = false;
        bool taken_back = false;
        for (long job : entry.jobs) {
            recorded_job outcome = finish_recorded_job(run, job);
            held = held || outcome == recorded_job::held;
            taken_back = taken_back || outcome == recorded_job::taken_back;
        }
        // Asked by name: the listing is taken a window at a time, and the message may be past the first.
        file_identity now;
        if (!is_outgoing_name(entry.name) || !the_host().identify_in(run.gateway, entry.name, now) ||
            now.kind != file_kind::regular || !unchanged(now, entry.identity) || taken_back)
            continue;               // deleted already, a new message under the same name, or to be sent again
        set_aside(run, entry.name); // not to be sent again, whatever follows
        if (held) {
            run.passed.insert(entry.name);
            run.carried.push_back(entry);
            ++run.left_behind; // its jobs are not ours to send again yet
            continue;
        }
        std::string path = run.gateway.path + entry.name;
        if (outcome removed = the_host().remove(run.gateway, entry.name); !removed) {
            report(run.state, "Unable to delete " + path + cause_of(removed) + ", queued by an earlier run");
            note_left(run.state, path, "queued by an earlier run, but not deleted");
            run.passed.insert(entry.name);
            run.carried.push_back(entry);
            ++run.left_behind;
        } else {
            report(run.state,
                   path + " was queued as job " + jobs_text(entry.jobs) + " by an earlier run, deleted now");
            note_queued(run.state, path, entry.jobs);
            deleted = true;
        }
    }
    if (deleted)
        the_host().make_durable(run.gateway); // the record that says so stays until the next is written
}

// The settle time, in seconds, from PMTOKA_SETTLE: digits only, at most an hour.
long settle_seconds(run_state& state) {
    const char* value = std::getenv("PMTOKA_SETTLE");
    if (value == nullptr)
        return default_settle_seconds;
    std::string text = value;
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::atol(value) > 3600) {
        report(state, "PMTOKA_SETTLE=" + quoted(text) + " is not a number of seconds up to 3600, " +
                          std::to_string(default_settle_seconds) + " taken");
        return default_settle_seconds;
    }
    return std::atol(value);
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

bool is_outgoing_name(const std::string& name) {
    return !name.empty() && name[0] != '.' && is_dos_name(name) && dos_name_matches("*.TXT", name);
}

bool list_outgoing(const std::string& dir, const std::set<std::string>& passed, std::size_t limit,
                   std::vector<std::string>& window, std::size_t* total) {
    window.clear();
    if (total != nullptr)
        *total = 0;
    std::string base = as_directory(dir);
    outcome listed = the_host().list_each(dir, [&](dir_entry& entry) {
        if (total == nullptr && window.size() >= limit)
            return; // the rest for a later window
        if (!is_outgoing_name(entry.name))
            return;
        if (!is_regular_entry(base, entry))
            return;
        if (total != nullptr)
            ++*total;
        if (window.size() < limit && passed.count(entry.name) == 0)
            window.push_back(std::move(entry.name));
    });
    if (!listed)
        window.clear();
    return static_cast<bool>(listed);
}

int convert_outgoing(run_state& state, open_directory& gateway, std::vector<std::string> window,
                     std::size_t total, const std::string& queue_dir) {
    outbound_run run(state, gateway);
    run.window = std::move(window);
    run.untaken = total;
    the_host().boot_id(run.boot);
    run.settle_ms = settle_seconds(state) * 1000;
    std::string queue_path = resolve_path(queue_dir);
    outcome opened = the_host().open_dir(queue_path, run.queue);
    run.queue.temp_prefix = ".pmtoka-";
    if (!opened)
        fail_job(run, queue_path, opened);
    file_identity queue_info;
    if (the_host().identify(run.queue.file, queue_info)) {
        run.queue_owner = queue_info.owner;
        run.queue_group = queue_info.group;
        run.queue_known = true;
    }
    console_print(state, "Sequence file = %s\n\r", (run.queue.path + queue_counter_name(run.queue)).c_str());
    // One listing serves the whole run: the index of names in use, and the jobs left behind.
    queue_listing listing;
    if (outcome listed = list_queue(run, listing); !listed)
        fail_job(run, queue_path, listed);

    // Without its record a run could neither tell what an earlier one handed over nor leave word
    // of what it hands over: it sends nothing.
    const std::string record_path = gateway.path + ".pmtoka.progress";
    sent_record_found earlier = read_sent_record(gateway);
    if (earlier.state == record_state::unusable) {
        report(state,
               "The record of queued messages " + record_path + " " + earlier.problem + ", nothing sent");
        end_run(state, status_output_failed);
    }
    if (!earlier.problem.empty())
        report(state, "The record of queued messages " + record_path + " " + earlier.problem +
                          (earlier.state == record_state::ignored ? ", ignored" : ""));
    find_jobs(run, listing);
    finish_earlier_run(run, earlier.entries);
    clear_stale_jobs(run);
    // Our hidden routing files are the jobs' own business (above); other temporaries of processes
    // gone are removed.
    clear_stale_temporaries(run.queue, listing.temporaries);
    listing = queue_listing{};
    if (!start_sent_record(gateway, run.record, run.boot, run.carried)) {
        report(state, "Unable to write the record of queued messages " + record_path +
                          cause_of(run.record.failure) + ", nothing sent");
        end_run(state, status_output_failed);
    }

    run.pid_text = std::to_string(the_host().process_id());
    run.setting.queue = &run.queue;
    run.setting.lock_content = our_lock_content(state);
    run.setting.privileged = the_host().privileged();
    run.setting.queue_known = run.queue_known;
    run.setting.queue_owner = run.queue_owner;
    run.setting.queue_group = run.queue_group;
    unsigned workers = chosen_workers();
    run.setting.made.assign(workers + 1, made_file_facts{}); // the last for the reading side
    start_pool(run.pool, workers, workers);

    int stopped_by = 0;
    for (;;) {
        if ((stopped_by = stop_signal()) != 0)
            break;
        std::string name;
        if (!run.again.empty()) {
            name = std::move(run.again.front());
            run.again.pop_front();
        } else if (run.next < run.window.size()) {
            name = std::move(run.window[run.next++]);
            run.untaken -= run.untaken > 0 ? 1 : 0;
        } else if (!run.sent.empty()) {
            // The window's last batch: its flush may send some messages back for new numbers.
            if (!finish_sent(run))
                end_outbound_run(run, status_output_failed);
            if (run.job_failed)
                end_failed_run(run);
            continue;
        } else if (run.untaken > 0) {
            // Every message of the window is deleted now, or passed: the next ones are the first listed.
            if (!list_outgoing(gateway.path, run.passed, outgoing_window, run.window, nullptr)) {
                report(state, "Unable to list gateway directory " + state.gateway_dir +
                                  ", the messages not yet queued wait for the next run");
                ++run.left_behind;
                break;
            }
            run.next = 0;
            if (run.window.empty())
                break;
            continue;
        } else {
            break;
        }
        run.messages_left = static_cast<long>(run.untaken + run.again.size() + 1);
        job_outcome outcome = job_outcome::retry;
        while (outcome == job_outcome::retry)
            outcome = write_job(run, name);
        if (outcome == job_outcome::left)
            ++run.left_behind;
        if (outcome == job_outcome::left || outcome == job_outcome::waiting)
            run.passed.insert(name);
        if (run.sent_jobs >= sync_batch && !finish_sent(run))
            end_outbound_run(run, status_output_failed);
        if (run.job_failed)
            end_failed_run(run);
    }
    if (!finish_sent(run) || run.release_failed)
        return status_output_failed;
    if (outcome removed; run.carried.empty() && !(removed = remove_sent_record(gateway, run.record)))
        report(state, "Unable to remove the record of queued messages " + record_path + cause_of(removed));
    if (stopped_by != 0) {
        report(state, "Stopped by signal " + std::to_string(stopped_by) +
                          ", the messages not yet queued wait for the next run");
        return 128 + stopped_by;
    }
    return run.left_behind > 0 ? status_partial : status_ok;
}
