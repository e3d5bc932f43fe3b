// No single fault may lose, corrupt or (but for a power cut) double a message. For each gateway,
// fault kind and file-system mode the sweep runs the gateway once cleanly over a small tree of
// mail to count its host file operations, then once for every operation K with the fault there:
//   eio, enospc  operation K fails with that error;
//   short        a write at K puts half its data, then fails with ENOSPC;
//   crash        the process is killed at K (what it wrote stays in the page cache);
//   term         a stop request arrives at K (SIGTERM; on Windows Ctrl-Break): the process's own
//                handling decides;
//   power        the power goes at K (or just after the last operation): every change not made
//                durable by a flush of its file, its directory or its file system is undone;
//   power_names  the same, on a file system that keeps every name change but loses the data not
//                flushed: such files come back as they were at their last flush, or NUL-filled;
//   power_subset the same, with each change not made durable kept or undone by a draw of its own.
// The named-temporaries mode runs on a file system without unnamed files. With consumers, a
// simulated mailer (it sends and deletes every complete unlocked job) and a simulated mail client
// (it reads and deletes every new-mail file) work between the faulted run and the next, clean one
// (after a power cut the machine has booted anew). After both runs every message must be in its
// source byte for byte or in exactly one complete output (one that a peer consumed counts),
// never lost; nothing half-written (empty, NUL-filled, cut short) may be where the mailer or the
// mail client looks, nor a counter they read, and no lock may be left (after a power cut the next
// run must clear the ones the cut left, empty or not). Doubles are allowed only after a power cut, and then
// for at most one batch of messages (those made durable together).
#include "tree_fixture.h"

#include "platform/file_identity.h"
#include "platform/host.h"
#include "tests/fault_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

#ifdef SIGKILL
constexpr int killed_status = 128 + SIGKILL;
#else
constexpr int killed_status = 128 + 9; // the fault layer's crash on a host without signals
#endif

// Every how many fault points a sweep runs: 1, or the value of GATEWAY_SWEEP_STRIDE (the Windows
// build sets 4: a run under Wine costs many times as much).
long sweep_stride() {
    const char* value = std::getenv("GATEWAY_SWEEP_STRIDE");
    long stride = value != nullptr ? std::atol(value) : 1;
    return stride > 0 ? stride : 1;
}

// What a tree holds before a run: files by path relative to the tree's root, and empty directories.
struct tree_contents {
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;
};

// The state of a tree after a run, seen from the promise made for each message.
struct census {
    std::map<std::string, int> outputs; // message → complete outputs that readers see
    std::set<std::string> intact;       // messages still in their source, byte for byte
    std::set<std::string> held;         // refused messages in the hold directory, byte for byte
    std::vector<std::string> leftovers; // hidden from readers, for the next run to clear
    std::vector<std::string> faults;    // broken promises: partial or stray output, a source changed
    bool source_left = false;           // a source file is still there (delivered or not)
    // A message whose file was named in the instant before the run ended, before its record said
    // so: the next run sees the file, but not once the client has read it.
    std::string named_unrecorded;
};

struct sweep_case {
    std::string program; // "pmtoka" or "katopm"
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    tree_contents start;
    std::string log_name;
    std::vector<std::string> messages;
    std::set<int> fault_statuses;       // what a run with one failing operation may end with
    int clean_status = 0;               // what a clean run over the start tree ends with
    int idle_status = 0;                // what a clean run ends with when nothing is left to deliver
    int waiting_status = 0;             // what it ends with when only mail it can deliver waits
    std::set<std::string> never_output; // refused messages: never output, held once
    // Messages made durable together: after a power cut at most this many may come twice.
    std::size_t batch_size = 0;
    // The state of a tree as a next run under the boot id given will find it.
    std::function<census(const tree_fixture&, const std::string&)> take_census;
    // The log text that names a message whose source could not be deleted after its delivery.
    std::function<std::string(const std::string&)> delete_failure_text;
    // The simulated peer: takes every complete output that it reads, as `seen` counted them.
    std::function<void(const tree_fixture&)> consume;
};

// A name no peer reads: ours when it is one of our temporaries, else state of a gateway's own.
bool is_hidden(const std::string& name) {
    return !name.empty() && name[0] == '.';
}
bool is_temporary(const std::string& name) {
    return name.rfind(".pmtoka-", 0) == 0 || name.rfind(".katopm-", 0) == 0;
}

// What is wrong with a file that readers see: empty, NUL bytes (a power cut kept its name but not
// its data), the start of what it should hold, or something else.
std::string damage_of(const std::string& bytes, const std::vector<std::string>& expected) {
    if (bytes.empty())
        return "empty";
    if (bytes.find_first_not_of('\0') == std::string::npos)
        return "NUL-filled";
    for (const std::string& whole : expected)
        if (bytes.size() < whole.size() && whole.compare(0, bytes.size(), bytes) == 0)
            return "cut short";
    return "wrong";
}

// A counter that a peer reads holds the digits of a number (and at most a line end after them).
bool counter_whole(const std::optional<std::string>& bytes) {
    if (!bytes)
        return true; // none yet: every reader starts from nothing
    std::string digits = *bytes;
    if (!digits.empty() && digits.back() == '\n')
        digits.pop_back();
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

void lay_out(const tree_fixture& tree, const tree_contents& contents) {
    for (const std::string& dir : contents.dirs)
        tree.make_dir(dir);
    for (const auto& [path, bytes] : contents.files)
        tree.write(path, bytes);
}

// Every sweep run sees this boot, until a power cut: the run after it sees the next, which began
// after everything the run before it made.
const std::string first_boot = "boot-1";
const std::string next_boot = "boot-2";

run_result run_gateway(const sweep_case& gateway, const std::string& plan, bool named,
                       const std::string& boot, const tree_fixture& tree) {
    std::map<std::string, std::string> env = gateway.env;
    if (named)
        env["GATEWAY_NO_UNNAMED_FILES"] = "1";
    env["GATEWAY_INSTANT_PAUSE"] = "1";
    env["GATEWAY_BOOT_ID"] = boot;
    // Two seconds on: time() reads a coarse clock, and a file's change time may already be a
    // little past the second it shows.
    if (boot == next_boot)
        env["GATEWAY_BOOT_TIME"] = std::to_string(time(nullptr) + 2);
    return run_under_test(gateway.program, plan, gateway.args, tree.root, env);
}

// Runs `job(0)` .. `job(count - 1)` on a few threads; each job writes only its own result. Under
// Wine every program start and file operation goes through its one server, and with several
// sweeps at once a start can fail there (error 1359): four at a time are as fast and start safely.
void run_in_parallel(long count, const std::function<void(long)>& job) {
    std::atomic<long> next{0};
    unsigned workers = under_wine() ? 4u : std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i)
        threads.emplace_back([&] {
            for (long k = next++; k < count; k = next++)
                job(k);
        });
    for (std::thread& thread : threads)
        thread.join();
}

// Text as a DOS text stream delivers it (carriage returns dropped, the data ended at the first
// Ctrl-Z), stored back in text mode (each line feed as CR LF).
std::string as_text_copy(const std::string& bytes) {
    std::string text;
    for (char c : bytes) {
        if (c == '\x1a')
            break;
        if (c != '\r')
            text += c;
    }
    return crlf(text);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool is_number(const std::string& text) {
    std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// "12.TXT" → stem "12", extension "TXT"; false for anything else.
bool split_numbered(const std::string& name, std::string& stem, std::string& extension) {
    std::size_t point = name.find('.');
    if (point == std::string::npos)
        return false;
    stem = name.substr(0, point);
    extension = name.substr(point + 1);
    for (char& c : extension) // a lower-case directory gets lower-case names
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return is_number(stem);
}

std::string describe(const census& seen) {
    std::string text;
    for (const auto& [message, count] : seen.outputs)
        text += " " + message + "x" + std::to_string(count);
    text += " intact:";
    for (const std::string& message : seen.intact)
        text += " " + message;
    if (!seen.held.empty())
        text += " held:";
    for (const std::string& message : seen.held)
        text += " " + message;
    for (const std::string& leftover : seen.leftovers)
        text += " leftover " + leftover;
    for (const std::string& fault : seen.faults)
        text += " FAULT " + fault;
    return text;
}

int count_of(const std::map<std::string, int>& counts, const std::string& message) {
    auto found = counts.find(message);
    return found == counts.end() ? 0 : found->second;
}

int copies(const census& seen, const std::string& message) {
    return count_of(seen.outputs, message) + (seen.intact.count(message) ? 1 : 0) +
           (seen.held.count(message) ? 1 : 0);
}

// ---- the outbound gateway's tree

const std::string host_name = "myhost";

const std::map<std::string, std::string> outgoing_messages = {
    // CR LF line ends, a comment after the address, an "X-mailer:" line.
    {"A", "From: John Doe <jd@pc>\r\nTo:           alice@one.example (Alice)\r\nSubject: first\r\n"
          "X-mailer: Pegasus Mail v2.23\r\n\r\nHello Alice.\r\n"},
    // Bare line feeds and a line of 300 characters (four pieces).
    {"B",
     "From: jd@pc\nTo:           bob@two.example\nSubject: long\n\n" + std::string(300, 'x') + "\nend\n"},
    // Refused: no "To:" line. It stays in the gateway directory whatever happens.
    {"C", "From: jd@pc\nSubject: nobody\n\nNo recipient.\n"},
    // No "From:" line, a last line without a line end, a Ctrl-Z and bytes after it.
    {"D", "To:           carol@three.example\nSubject: short\n\nbye\x1a trailing junk"},
};

const std::string queue_dir = "C/SPOOL/MQUEUE/";
const std::string foreign_text = "From: other\nTo:           x@y.z\n\nqueued by the mailer\n";
const std::string foreign_work = "y.z\nother@myhost\nx@y.z\n";
// A job the mailer was sending when the run began: under its empty lock. After a power cut the
// lock is stale, and may be broken; the job stays the mailer's.
const std::string sending_text = "From: other\nTo:           s@y.z\n\nbeing sent by the mailer\n";
const std::string sending_work = "y.z\nother@myhost\ns@y.z\n";
const std::map<std::string, std::string> mailer_jobs = {
    {"6.txt", foreign_text}, {"6.wrk", foreign_work}, {"9.txt", sending_text}, {"9.wrk", sending_work}};

tree_contents outbound_start() {
    tree_contents start;
    start.files["C/autoexec.net"] = "rem KA9Q start-up\r\nhostname " + host_name + "\r\nstart smtp\r\n";
    start.files[queue_dir + "sequence.seq"] = "4";
    // A job of the mailer's own under a number the run takes: never touched.
    start.files[queue_dir + "6.txt"] = foreign_text;
    start.files[queue_dir + "6.wrk"] = foreign_work;
    start.files[queue_dir + "9.txt"] = sending_text;
    start.files[queue_dir + "9.wrk"] = sending_work;
    start.files[queue_dir + "9.lck"] = "";
    for (const auto& [name, bytes] : outgoing_messages)
        start.files["GW/" + name + ".TXT"] = bytes;
    return start;
}

// A message's job as a clean run writes it: the routing file, and the text with its number
// (which appears in every Message-ID line) left open.
struct expected_job {
    std::string message;
    std::string text_template; // "<#@myhost>" where the job's number goes
};

std::string job_text(const expected_job& job, const std::string& number) {
    std::string text = job.text_template;
    replace_all(text, "<#@" + host_name + ">", "<" + number + "@" + host_name + ">");
    return text;
}

// The message files that pmtoka's record says were handed to the mailer, as the next run reads it:
// entries before a "synced" line whose jobs no "back" line took back; each still the file it names
// (the same file, size and times) and none of its jobs under a lock of a pmtoka run (the next run
// hands such a job over first).
std::set<std::string> handed_over(const tree_fixture& tree) {
    std::string record = tree.read("GW/.pmtoka.progress").value_or("");
    std::vector<std::pair<std::string, std::vector<std::string>>> synced;
    std::vector<std::pair<std::string, std::vector<std::string>>> unsynced;
    std::set<std::string> withdrawn;
    for (std::size_t at = 0; at < record.size();) {
        std::size_t end = record.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = record.substr(at, end - at);
        at = end + 1;
        file_identity recorded;
        char jobs[256] = {};
        char name[64] = {};
        if (line == "synced") {
            synced.insert(synced.end(), unsynced.begin(), unsynced.end());
            unsynced.clear();
        } else if (line.compare(0, 5, "back ") == 0) {
            withdrawn.insert(line.substr(5));
        } else if (std::sscanf(line.c_str(), "sent %llu %llu %lld %lld %lld %lld %255s %63s",
                               &recorded.volume, &recorded.inode, &recorded.birth_ns, &recorded.size,
                               &recorded.modified_ns, &recorded.changed_ns, jobs, name) == 8) {
            // Still the file it names, as the gateway tells it: the same file, size and times.
            file_identity now;
            bool same = native_host().identify_path(tree.path(std::string("GW/") + name), now, false) &&
                        unchanged(now, recorded);
            std::vector<std::string> numbers;
            std::string job_list = jobs;
            for (std::size_t from = 0; same && from < job_list.size();) {
                std::size_t comma = job_list.find(',', from);
                std::string job =
                    job_list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                // A job still under a lock of ours is not the mailer's yet: the next run hands it over.
                std::string lock = tree.read(queue_dir + job + ".lck").value_or("");
                same = lock.compare(0, 7, "pmtoka ") != 0;
                numbers.push_back(job);
                from = comma == std::string::npos ? job_list.size() : comma + 1;
            }
            if (same)
                unsynced.emplace_back(name, numbers);
        }
    }
    std::set<std::string> counted;
    for (const auto& [message, numbers] : synced)
        if (std::none_of(numbers.begin(), numbers.end(),
                         [&](const std::string& job) { return withdrawn.count(job); }))
            counted.insert(message);
    return counted;
}

census take_outbound_census(const tree_fixture& tree, const std::map<std::string, expected_job>& jobs,
                            const std::string& boot) {
    census seen;
    std::set<std::string> sent = handed_over(tree);
    for (const auto& [name, bytes] : outgoing_messages) {
        std::optional<std::string> now = tree.read("GW/" + name + ".TXT");
        // A message handed over and still there is deleted by the next run: work for it.
        seen.source_left = seen.source_left || (now && *now == bytes && sent.count(name + ".TXT"));
        if (now && *now == bytes && !sent.count(name + ".TXT"))
            seen.intact.insert(name);
        else if (now && *now != bytes)
            seen.faults.push_back("GW/" + name + ".TXT changed");
        std::optional<std::string> held = tree.read("GW.held/" + name + ".TXT");
        if (held && *held == bytes)
            seen.held.insert(name);
        else if (held)
            seen.faults.push_back("GW.held/" + name + ".TXT changed");
    }
    for (const std::string& name : tree.list("GW.held"))
        if (name.size() != 5 || !outgoing_messages.count(name.substr(0, 1)))
            seen.faults.push_back("stray GW.held/" + name);
    for (const std::string& name : tree.list("GW"))
        if (is_temporary(name))
            seen.leftovers.push_back("GW/" + name);
        else if (!is_hidden(name) && (name.size() != 5 || !outgoing_messages.count(name.substr(0, 1))))
            seen.faults.push_back("stray GW/" + name);

    std::vector<std::string> names = tree.list(queue_dir);
    std::set<std::string> present(names.begin(), names.end());
    for (const auto& [name, bytes] : mailer_jobs)
        if (!present.count(name))
            seen.faults.push_back("the mailer's job " + name + " deleted");
    // The mailer's lock on the job it is sending is broken only once the machine has booted again.
    if (boot == first_boot && !present.count("9.lck"))
        seen.faults.push_back("the mailer's lock 9.lck removed");
    for (const std::string& name : names) {
        std::string stem, extension;
        if (name == "sequence.seq") {
            if (!counter_whole(tree.read(queue_dir + name)))
                seen.faults.push_back("the queue counter is damaged: " +
                                      testing::PrintToString(tree.read(queue_dir + name).value_or("")));
            continue;
        }
        if (is_hidden(name) && !is_temporary(name))
            continue;
        if (name == "9.lck")
            continue;
        if (mailer_jobs.count(name)) {
            if (tree.read(queue_dir + name) != mailer_jobs.at(name))
                seen.faults.push_back("the mailer's job " + name + " changed");
            continue;
        }
        if (!split_numbered(name, stem, extension)) {
            seen.leftovers.push_back(name);
            continue;
        }
        bool locked = present.count(stem + ".lck") > 0;
        if (extension == "LCK") {
            seen.leftovers.push_back(name);
        } else if (extension == "WRK" && locked) {
            seen.leftovers.push_back(name + " (locked)");
        } else if (extension == "WRK") {
            std::string work = tree.read(queue_dir + name).value_or("");
            std::optional<std::string> text = tree.read(queue_dir + stem + ".txt");
            auto job = jobs.find(work);
            std::vector<std::string> works, texts;
            for (const auto& [whole, expected] : jobs) {
                works.push_back(whole);
                texts.push_back(job_text(expected, stem));
            }
            if (job == jobs.end())
                seen.faults.push_back("job " + stem + ": " + name + " " + damage_of(work, works));
            else if (!text || *text != job_text(job->second, stem))
                seen.faults.push_back("job " + stem + ": " + stem + ".txt " +
                                      (text ? damage_of(*text, texts) : "missing"));
            else
                ++seen.outputs[job->second.message];
        } else if (extension == "TXT" && !present.count(stem + ".wrk")) {
            // The mailer looks for routing files: a text alone is no job it sends. A power cut that
            // keeps some names may leave one, for the next run to clear (it must, see the clean run).
            if (locked)
                seen.leftovers.push_back(name + " (locked)");
            else if (boot != first_boot)
                seen.leftovers.push_back(name + " (without its routing file, after a power cut)");
            else
                seen.faults.push_back(name + " without its routing file");
        } else if (extension != "TXT") {
            seen.faults.push_back("stray " + name);
        }
    }
    return seen;
}

// ---- the inbound gateway's tree

const std::string mailbox_path = "C/SPOOL/MAIL/john.TXT";
const std::string taken_path = "C/SPOOL/MAIL/john.tkn";
const std::string foreign_mail = "From someone\r\nunread mail of the user's\r\n";
const std::string mailbox_bytes =
    "Preamble before the first message\r\n"
    "From alice@one.example Mon Jan  1 10:00:00 2024\r\nSubject: a\r\n\r\nHello.\r\n"
    "From bob@two.example Tue Jan  2 10:00:00 2024\nSubject: long\n\n" +
    std::string(200, 'y') +
    "\n\n"
    "From carol@three.example Wed\r\nshort\r\n"
    "From dave@four.example Thu\nno line end";

tree_contents inbound_start() {
    tree_contents start;
    start.files[mailbox_path] = mailbox_bytes;
    start.files["PM/SEQUENCE.SEQ"] = "2";
    start.files["PM/john/3.CNM"] = foreign_mail; // unread mail under the second number: never touched
    return start;
}

// Where each message begins in the mailbox: the first at its start (with the text before the
// first separator), every other at its separator line.
std::vector<long long> message_starts(const std::string& bytes) {
    std::vector<long long> starts{0};
    bool first_separator = true;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.compare(at, 5, "From ") == 0) {
            if (!first_separator)
                starts.push_back(static_cast<long long>(at));
            first_separator = false;
        }
        std::size_t end = bytes.find('\n', at);
        at = end == std::string::npos ? bytes.size() : end + 1;
    }
    return starts;
}

// How far the split's progress record says the mailbox is delivered, for a run under `boot`: the
// messages before the offset are no longer in their source. 0 without a record.
long long delivered_up_to(const tree_fixture& tree, const std::string& boot, int& pending) {
    std::string record = tree.read("PM/john/.katopm.progress").value_or("");
    long long next = 0;
    long long durable = 0;
    long long pending_next = 0;
    pending = -1;
    std::string recorded_boot;
    for (std::size_t at = 0; at < record.size();) {
        std::size_t end = record.find('\n', at);
        std::string line = record.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? record.size() : end + 1;
        if (line.compare(0, 5, "next ") == 0)
            next = std::atoll(line.c_str() + 5);
        else if (line.compare(0, 8, "durable ") == 0)
            durable = std::atoll(line.c_str() + 8);
        else if (line.compare(0, 5, "boot ") == 0)
            recorded_boot = line.substr(5);
        else if (line.compare(0, 8, "pending ") == 0)
            std::sscanf(line.c_str(), "pending %d %lld", &pending, &pending_next);
    }
    // A file named under the pending number carries the split past its message, as the next run
    // sees it.
    if (recorded_boot == boot && pending_next > next &&
        (tree.exists("PM/john/" + std::to_string(pending) + ".CNM") ||
         tree.exists("PM/john/" + std::to_string(pending) + ".cnm")))
        next = pending_next;
    if (recorded_boot != boot)
        pending = -1;
    return recorded_boot == boot ? next : durable;
}

census take_inbound_census(const tree_fixture& tree, const std::vector<std::string>& messages,
                           const std::string& boot) {
    census seen;
    // The mailbox is split once taken (renamed to john.tkn): the record speaks of the taken file.
    std::optional<std::string> mailbox = tree.read(mailbox_path);
    std::optional<std::string> taken = tree.read(taken_path);
    std::vector<long long> starts = message_starts(mailbox_bytes);
    int pending = -1;
    long long delivered = taken ? delivered_up_to(tree, boot, pending) : 0;
    seen.source_left = mailbox.has_value() || taken.has_value();
    if (mailbox && taken)
        seen.faults.push_back("mailbox both taken and in place");
    std::optional<std::string> source = taken ? taken : mailbox;
    if (source && *source == mailbox_bytes) {
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (i >= starts.size() || starts[i] >= delivered)
                seen.intact.insert(std::to_string(i));
    } else if (source) {
        seen.faults.push_back("mailbox changed");
    }
    for (const std::string& name : tree.list("C/SPOOL/MAIL"))
        if (name == "john.lck" || is_temporary(name))
            seen.leftovers.push_back("C/SPOOL/MAIL/" + name);
        else if (name != "john.TXT" && name != "john.tkn" && !is_hidden(name))
            seen.faults.push_back("stray C/SPOOL/MAIL/" + name);
    if (!counter_whole(tree.read("PM/SEQUENCE.SEQ")))
        seen.faults.push_back("the new-mail counter is damaged: " +
                              testing::PrintToString(tree.read("PM/SEQUENCE.SEQ").value_or("")));
    for (const std::string& name : tree.list("PM"))
        if (name != "SEQUENCE.SEQ" && name != "john" && (!is_hidden(name) || is_temporary(name)))
            seen.leftovers.push_back("PM/" + name);
    for (const std::string& name : tree.list("PM/john")) {
        std::string stem, extension;
        std::string bytes = tree.read("PM/john/" + name).value_or("");
        if (is_hidden(name) && !is_temporary(name)) {
            continue;
        } else if (name == "3.CNM") {
            if (bytes != foreign_mail)
                seen.faults.push_back("the user's unread 3.CNM changed");
        } else if (split_numbered(name, stem, extension) && extension == "CNM") {
            auto found = std::find(messages.begin(), messages.end(), bytes);
            if (found == messages.end()) {
                seen.faults.push_back(name + " " + damage_of(bytes, messages));
            } else {
                ++seen.outputs[std::to_string(found - messages.begin())];
                if (stem == std::to_string(pending))
                    seen.named_unrecorded = std::to_string(found - messages.begin());
            }
        } else {
            seen.leftovers.push_back("PM/john/" + name);
        }
    }
    return seen;
}

// ---- the simulated peers

// The mailer sends every complete job that no lock holds, and deletes it (its own jobs 6 and 9
// are left, so that their numbers stay taken).
void mailer_takes_jobs(const tree_fixture& tree) {
    std::vector<std::string> names = tree.list(queue_dir);
    std::set<std::string> present(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string stem, extension;
        if (!split_numbered(name, stem, extension) || extension != "WRK" || stem == "6" || stem == "9" ||
            present.count(stem + ".lck") || !present.count(stem + ".txt"))
            continue; // the mailer opens a job's text and lock by their lower-case names only
        std::filesystem::remove(tree.path(queue_dir + stem + ".txt"));
        std::filesystem::remove(tree.path(queue_dir + name));
    }
}

// The mail client reads every new-mail file and deletes it (the user's own 3.CNM is left, so
// that it keeps its number).
void client_reads_mail(const tree_fixture& tree) {
    for (const std::string& name : tree.list("PM/john")) {
        std::string stem, extension;
        if (name != "3.CNM" && split_numbered(name, stem, extension) && extension == "CNM")
            std::filesystem::remove(tree.path("PM/john/" + name));
    }
}

// ---- the sweep

const std::vector<std::string> fault_kinds = {"eio",  "enospc", "short",       "crash",
                                              "term", "power",  "power_names", "power_subset"};

bool is_power_cut(const std::string& kind) {
    return kind.compare(0, 5, "power") == 0;
}

// The fault layer's plan for the fault `kind` at operation `k`: a subset cut draws from a seed of
// its own for each operation.
std::string plan_of(const std::string& kind, long k) {
    std::string plan = std::to_string(k) + ":";
    if (kind == "power_names")
        return plan + "power-names";
    if (kind == "power_subset")
        return plan + "power-subset:" + std::to_string(k * 7919 + 1);
    return plan + kind;
}

bool is_io_error(const std::string& kind) {
    return kind == "eio" || kind == "enospc" || kind == "short";
}

struct sweep_axes {
    std::string program;
    std::string kind;
    bool named = false;     // a file system without unnamed files
    bool consumers = false; // the mailer and the client at work between the runs
};

std::string name_of(const sweep_axes& axes);

// Test names and failure texts show the axes by name.
void PrintTo(const sweep_axes& axes, std::ostream* out) {
    *out << name_of(axes);
}

std::string name_of(const sweep_axes& axes) {
    return axes.program + "_" + axes.kind + (axes.named ? "_named" : "_unnamed") +
           (axes.consumers ? "_consumed" : "");
}

struct sweep_run {
    std::vector<std::string> problems; // the promises broken; none when all held
    int unrecorded_doubles = 0;        // doubles of a file named and read in the instant before a crash
    std::string finding;               // the problems with the states that show them
    bool left_temporary = false;       // the faulted run left one of our temporaries
    bool doubled = false;              // some message came twice
    bool stopped = false;              // the run ended as stopped by the planned request
};

// What a run may end with when a stop is requested: stopped at its next safe point (128 + the
// request's number), or a clean end with one of the statuses a run may end with.
std::set<int> term_statuses(const sweep_case& gateway) {
    std::set<int> statuses = gateway.fault_statuses;
    statuses.insert(gateway.clean_status);
    statuses.insert(128 + stop_request_number);
    return statuses;
}

// One run with the fault at operation `k`, its checks, the peers, and the clean run after it.
sweep_run sweep_one(const sweep_case& gateway, const sweep_axes& axes, long k) {
    tree_fixture tree;
    lay_out(tree, gateway.start);
    sweep_run result;
    auto problem = [&](const std::string& text) { result.problems.push_back(text); };
    bool io_error = is_io_error(axes.kind);
    bool power = is_power_cut(axes.kind);
    bool signalled = axes.kind == "crash" || axes.kind == "term" || power;

    std::string plan = plan_of(axes.kind, k);
    run_result faulted = run_gateway(gateway, plan, axes.named, first_boot, tree);
    const std::string& next_run_boot = power ? next_boot : first_boot;
    census after = gateway.take_census(tree, next_run_boot);
    std::string log = tree.read(gateway.log_name).value_or("");
    bool status_ok = axes.kind == "term"             ? term_statuses(gateway).count(faulted.status) > 0
                     : axes.kind == "crash" || power ? faulted.status == killed_status
                                                     : gateway.fault_statuses.count(faulted.status) > 0;
    if (!status_ok)
        problem("status " + std::to_string(faulted.status));
    result.stopped = axes.kind == "term" && faulted.status == 128 + stop_request_number;
    if (!faulted.output.empty())
        problem("said on standard output or error: " + faulted.output);
    for (const std::string& fault : after.faults)
        problem(fault);
    for (const std::string& leftover : after.leftovers)
        result.left_temporary =
            result.left_temporary || leftover.find("/.") != std::string::npos || is_temporary(leftover);
    for (const std::string& message : gateway.messages) {
        int held = copies(after, message);
        if (held == 0)
            problem("message " + message + " lost");
        if (gateway.never_output.count(message) &&
            ((!after.intact.count(message) && !after.held.count(message)) || held != 1))
            problem("refused message " + message + " neither in place nor held once");
        // After an I/O error a message both delivered and still in its source must be one the run
        // said it could not finish: its source not deleted, or the outputs not flushed.
        if (io_error && held > 1 &&
            !(after.intact.count(message) && faulted.status != 0 &&
              (log.find(gateway.delete_failure_text(message)) != std::string::npos ||
               log.find("Unable to flush") != std::string::npos)))
            problem("message " + message + " held " + std::to_string(held) + " times");
    }
    // A failed run may leave only what it says it could not remove.
    if (io_error && !after.leftovers.empty() && log.find("Unable to remove") == std::string::npos)
        problem("left behind unannounced");
    if (!signalled && faulted.status == 0 && !after.intact.empty())
        problem("success reported with mail left in its source");

    std::map<std::string, int> consumed;
    if (axes.consumers) {
        consumed = after.outputs;
        gateway.consume(tree);
    }

    run_result again = run_gateway(gateway, "-", axes.named, next_run_boot, tree);
    census final_state = gateway.take_census(tree, next_run_boot);
    // A source still there is worked on (and deleted) by the next run, delivered or not.
    // A refused message still in place is held by it, and that run ends 21.
    bool mail_waiting = after.source_left;
    bool refused_waiting = false;
    for (const std::string& message : after.intact)
        (gateway.never_output.count(message) ? refused_waiting : mail_waiting) = true;
    int expected = refused_waiting ? 21 : mail_waiting ? gateway.waiting_status : gateway.idle_status;
    if (again.status != expected)
        problem("the clean run after it ends " + std::to_string(again.status));
    for (const std::string& fault : final_state.faults)
        problem("after the clean run: " + fault);
    // An idle run looks at nothing but the gateway directory: what the failed run said it could
    // not remove waits for the next run that has mail to send.
    bool idle_again = again.status == gateway.idle_status && gateway.program == "pmtoka";
    bool announced = io_error && log.find("Unable to remove") != std::string::npos;
    for (const std::string& leftover : final_state.leftovers)
        if (!(idle_again && announced &&
              std::find(after.leftovers.begin(), after.leftovers.end(), leftover) != after.leftovers.end()))
            problem("after the clean run, left behind: " + leftover);
    std::size_t doubles = 0;
    for (const std::string& message : gateway.messages) {
        if (gateway.never_output.count(message)) {
            if (!final_state.held.count(message) || final_state.intact.count(message) ||
                count_of(final_state.outputs, message) != 0)
                problem("refused message " + message + " not held once by the clean run");
            continue;
        }
        int delivered = count_of(final_state.outputs, message) + count_of(consumed, message);
        if (final_state.intact.count(message))
            problem("after the clean run, message " + message + " still in its source");
        if (delivered == 0)
            problem("message " + message + " lost");
        else if (delivered == 2 && power)
            ++doubles;
        else if (delivered == 2 && (axes.kind == "crash" || power) && axes.consumers &&
                 message == after.named_unrecorded && consumed.count(message))
            ++result.unrecorded_doubles; // the one instant no record can cover: see the README
        else if (delivered > 1)
            problem("message " + message + " delivered " + std::to_string(delivered) + " times");
    }
    if (result.unrecorded_doubles > 1)
        problem(std::to_string(result.unrecorded_doubles) +
                " messages doubled in the instant before a crash");
    if (doubles > gateway.batch_size)
        problem(std::to_string(doubles) + " messages doubled, more than one batch");
    result.doubled = doubles > 0;
    for (const std::string& text : result.problems)
        result.finding += "\n  " + text;
    if (!result.problems.empty())
        result.finding =
            "plan " + plan + ":" + result.finding + "\n  after the run:" + describe(after) +
            (axes.consumers ? " (then consumed)" : "") + "\n  after the clean run:" + describe(final_state) +
            (again.output.empty() ? "" : "\n  output of the clean run: " + again.output) +
            "\n  the faulted run said: " + faulted.errors + "\n  the clean run said: " + again.errors;
    return result;
}

// The outbound case, with the expected jobs taken from a clean run over the same tree.
sweep_case make_outbound_case() {
    sweep_case gateway;
    gateway.program = "pmtoka";
    gateway.args = {"john", "John Doe"};
    gateway.env = {{"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "GW"}};
    gateway.start = outbound_start();
    gateway.log_name = "pmtoka.log";
    for (const auto& [name, bytes] : outgoing_messages)
        gateway.messages.push_back(name);
    gateway.fault_statuses = {15, 16, 18, 20, 21};
    gateway.clean_status = 21; // the refused message is held
    gateway.idle_status = 15;  // nothing in the gateway directory
    gateway.waiting_status = 0;
    gateway.never_output = {"C"};
    gateway.batch_size = 64; // jobs flushed together before their messages are deleted
    gateway.delete_failure_text = [](const std::string& message) {
        return "Unable to delete GW/" + message + ".TXT";
    };
    gateway.consume = mailer_takes_jobs;

    tree_fixture tree;
    lay_out(tree, gateway.start);
    std::map<std::string, expected_job> jobs;
    if (run_gateway(gateway, "-", false, first_boot, tree).status == 21) {
        for (const std::string& name : tree.list(queue_dir)) {
            std::string stem, extension;
            if (!split_numbered(name, stem, extension) || extension != "WRK" || stem == "6" || stem == "9")
                continue;
            std::string work = tree.read(queue_dir + name).value_or("");
            std::string text = tree.read(queue_dir + stem + ".txt").value_or("");
            replace_all(text, "<" + stem + "@" + host_name + ">", "<#@" + host_name + ">");
            std::string message = work.find("alice") != std::string::npos ? "A"
                                  : work.find("bob") != std::string::npos ? "B"
                                                                          : "D";
            jobs[work] = expected_job{message, text};
        }
    }
    gateway.take_census = [jobs](const tree_fixture& state, const std::string& boot) {
        return take_outbound_census(state, jobs, boot);
    };
    return gateway;
}

sweep_case make_inbound_case() {
    sweep_case gateway;
    gateway.program = "katopm";
    gateway.args = {"john"};
    gateway.env = {{"KA9Q", "C/SPOOL/MQUEUE"}, {"PMAIL", "PM"}};
    gateway.start = inbound_start();
    gateway.log_name = "katopm.log";
    gateway.fault_statuses = {0, 17, 20, 21, 22};
    gateway.clean_status = 0;
    gateway.idle_status = 17; // no mailbox
    // One flush for the whole split today; a batch of new-mail files once it flushes per batch.
    gateway.batch_size = 64;
    gateway.delete_failure_text = [](const std::string&) { return "Unable to delete " + taken_path; };
    gateway.consume = client_reads_mail;

    tree_fixture tree;
    lay_out(tree, gateway.start);
    std::vector<std::string> messages;
    if (run_gateway(gateway, "-", false, first_boot, tree).status == 0) {
        std::map<int, std::string> by_number;
        // What the mail client reads: the numbered new-mail files (not the gateway's own hidden
        // state, nor the lock file a Windows host keeps in a locked directory), but the user's own.
        for (const std::string& name : tree.list("PM/john")) {
            std::string stem, extension;
            if (name != "3.CNM" && split_numbered(name, stem, extension) && extension == "CNM")
                by_number[std::stoi(stem)] = tree.read("PM/john/" + name).value_or("");
        }
        for (const auto& [number, bytes] : by_number)
            messages.push_back(bytes);
    }
    for (std::size_t i = 0; i < messages.size(); ++i)
        gateway.messages.push_back(std::to_string(i));
    gateway.take_census = [messages](const tree_fixture& state, const std::string& boot) {
        return take_inbound_census(state, messages, boot);
    };
    return gateway;
}

// Each case once per test program: the reference runs are the same for every sweep.
const sweep_case& case_of(const std::string& program) {
    static const sweep_case outbound = make_outbound_case();
    static const sweep_case inbound = make_inbound_case();
    return program == "pmtoka" ? outbound : inbound;
}

// Every file of the directories where outputs and temporaries go, by path, with its bytes.
std::map<std::string, std::string> outputs_of(const tree_fixture& tree) {
    std::map<std::string, std::string> outputs;
    for (const std::string dir : {"C/SPOOL/MQUEUE", "C/SPOOL/MAIL", "PM", "PM/john", "GW", "GW.held"})
        for (const std::string& name : tree.list(dir))
            if (std::filesystem::is_regular_file(tree.path(dir + "/" + name)))
                outputs[dir + "/" + name] = tree.read(dir + "/" + name).value_or("<unreadable>");
    return outputs;
}

TEST(FaultSweep, OutboundReferenceRunConvertsEveryMessageOnce) {
    const sweep_case& gateway = case_of("pmtoka");
    tree_fixture tree;
    lay_out(tree, gateway.start);
    census clean = gateway.take_census(tree, first_boot);
    ASSERT_EQ(clean.intact.size(), 4u);
    ASSERT_EQ(run_gateway(gateway, "-", false, first_boot, tree).status, 21);
    clean = gateway.take_census(tree, first_boot);
    EXPECT_EQ(describe(clean), " Ax1 Bx1 Dx1 intact: held: C");
    // The jobs that every later run is held to are the conversion itself, numbered as it goes:
    // the mailer's job 6 is skipped.
    std::string alice_text;
    for (const char* number : {"5", "7", "8"})
        if (tree.read(queue_dir + number + ".wrk").value_or("").find("\nalice@one.example\n") !=
            std::string::npos)
            alice_text = tree.read(queue_dir + number + ".txt").value_or("") + "|" + number;
    EXPECT_EQ(alice_text.substr(0, 51), "From:         john@myhost  John Doe\nMessage-ID:   <");
    EXPECT_NE(alice_text.find("X-mailer: Pegasus Mail v2.23  Via Corvane Gateway software.\n"),
              std::string::npos);
    EXPECT_EQ(tree.read(queue_dir + "sequence.seq"), "8\n");
}

TEST(FaultSweep, InboundReferenceRunSplitsTheMailboxExactly) {
    const sweep_case& gateway = case_of("katopm");
    ASSERT_EQ(gateway.messages.size(), 4u);
    tree_fixture tree;
    lay_out(tree, gateway.start);
    ASSERT_EQ(run_gateway(gateway, "-", false, first_boot, tree).status, 0);
    std::string joined;
    for (const char* name : {"2.cnm", "4.cnm", "5.cnm", "6.cnm"})
        joined += tree.read(std::string("PM/john/") + name).value_or("<missing>");
    EXPECT_EQ(joined, as_text_copy(mailbox_bytes));
    EXPECT_EQ(describe(gateway.take_census(tree, first_boot)), " 0x1 1x1 2x1 3x1 intact:");
}

// Where the file system makes no unnamed files, files that readers must only see whole are
// written under hidden temporary names and renamed into place: the same bytes, nothing left.
TEST(FaultSweep, NamedTemporariesLeaveTheSameBytesAsUnnamedFiles) {
    for (const char* program : {"pmtoka", "katopm"}) {
        SCOPED_TRACE(program);
        const sweep_case& gateway = case_of(program);
        tree_fixture unnamed;
        lay_out(unnamed, gateway.start);
        ASSERT_EQ(run_gateway(gateway, "-", false, first_boot, unnamed).status, gateway.clean_status);
        tree_fixture named;
        lay_out(named, gateway.start);
        run_result result = run_gateway(gateway, "-", true, first_boot, named);
        ASSERT_EQ(result.status, gateway.clean_status) << result.output;
        EXPECT_EQ(outputs_of(named), outputs_of(unnamed));
        EXPECT_EQ(named.read(gateway.log_name), unnamed.read(gateway.log_name));
    }
}

// "3-5,9" for the operations 3, 4, 5 and 9.
std::string as_ranges(const std::vector<long>& numbers) {
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        // Appended piece by piece: "-" + a temporary string draws a false -Wrestrict from GCC 12.
        if (!text.empty())
            text += ',';
        text += std::to_string(numbers[i]);
        if (j > i) {
            text += '-';
            text += std::to_string(numbers[j]);
        }
        i = j;
    }
    return text;
}

class FaultSweep : public ::testing::TestWithParam<sweep_axes> {};

TEST_P(FaultSweep, EveryMessageInItsSourceOrInOneCompleteOutput) {
    const sweep_axes& axes = GetParam();
    const sweep_case& gateway = case_of(axes.program);
    tree_fixture reference;
    lay_out(reference, gateway.start);
    run_result clean = run_gateway(gateway, "-", axes.named, first_boot, reference);
    ASSERT_EQ(clean.status, gateway.clean_status) << clean.output;
    ASSERT_GT(clean.operations, 20);
    // A power cut also just after the last operation: the run is over, but not all of it durable.
    long points = clean.operations + (is_power_cut(axes.kind) ? 1 : 0);
    std::vector<sweep_run> runs(static_cast<std::size_t>(points));
    // With a stride, the last point is swept too: the power cut after the run.
    const long stride = sweep_stride();
    auto swept = [&](long i) { return i % stride == 0 || i == points - 1; };
    long faulted_runs = 0;
    for (long i = 0; i < points; ++i)
        faulted_runs += swept(i) ? 1 : 0;
    run_in_parallel(points, [&](long i) {
        if (swept(i))
            runs[static_cast<std::size_t>(i)] = sweep_one(gateway, axes, i + 1);
    });

    std::vector<std::string> findings;
    std::vector<long> failing;
    int temporaries_left = 0, doubled = 0, unrecorded = 0, stopped = 0;
    for (long i = 0; i < points; ++i) {
        if (!swept(i))
            continue;
        const sweep_run& run = runs[static_cast<std::size_t>(i)];
        temporaries_left += run.left_temporary ? 1 : 0;
        doubled += run.doubled ? 1 : 0;
        stopped += run.stopped ? 1 : 0;
        unrecorded += run.unrecorded_doubles;
        if (!run.problems.empty()) {
            findings.push_back(run.finding);
            failing.push_back(i + 1);
        }
    }
    std::printf("%s: %ld operations, %ld faulted runs, %d with a double after a power cut, %d read in the "
                "instant before a crash, %zu failing (%s)\n",
                name_of(axes).c_str(), clean.operations, faulted_runs, doubled, unrecorded, findings.size(),
                as_ranges(failing).c_str());
    if (axes.kind == "term") {
        EXPECT_GT(stopped, 0) << "no run was stopped: the stop request never arrived";
    }
    if (axes.named && axes.kind == "crash") {
        EXPECT_GT(temporaries_left, 0) << "no run left a temporary: the named mode tests nothing";
    }
    EXPECT_TRUE(findings.empty()) << findings.size() << " failing runs, at " << as_ranges(failing);
    for (std::size_t i = 0; i < findings.size() && i < 20; ++i)
        ADD_FAILURE() << findings[i];
}

std::vector<sweep_axes> every_combination() {
    std::vector<sweep_axes> all;
    for (const char* program : {"pmtoka", "katopm"})
        for (const std::string& kind : fault_kinds)
            for (bool named : {false, true})
                for (bool consumers : {false, true})
                    all.push_back(sweep_axes{program, kind, named, consumers});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweep, ::testing::ValuesIn(every_combination()),
                         [](const ::testing::TestParamInfo<sweep_axes>& param) {
                             return name_of(param.param);
                         });

} // namespace
