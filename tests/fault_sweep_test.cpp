// No single failure of the host may lose, corrupt or double a message. Each sweep runs a gateway
// once cleanly over a small tree of mail to count its host file operations, then once for every
// operation with that operation failing (an I/O error, a full disk, a short write) and once with
// the process killed there. After each run every message must be in its source byte for byte or
// in exactly one complete output that readers see, nothing half-written may be where the mailer
// or the mail client looks, and a following clean run must deliver everything exactly once and
// clear whatever a killed run left behind.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

// What a tree holds before a run: files by path relative to the tree's root, and empty directories.
struct tree_contents {
    std::map<std::string, std::string> files;
    std::vector<std::string> dirs;
};

// The state of a tree after a run, seen from the promise made for each message.
struct census {
    std::map<std::string, int> outputs; // message → complete outputs that readers see
    std::set<std::string> intact;       // messages still in their source, byte for byte
    std::vector<std::string> leftovers; // hidden from readers, for the next run to clear
    std::vector<std::string> faults;    // broken promises: partial or stray output, a source changed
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
    std::set<std::string> never_output; // messages that every run leaves in place (refused)
    std::function<census(const tree_fixture&)> take_census;
    // The log text that names a message whose source could not be deleted after its delivery.
    std::function<std::string(const std::string&)> delete_failure_text;
};

void lay_out(const tree_fixture& tree, const tree_contents& contents) {
    for (const std::string& dir : contents.dirs)
        tree.make_dir(dir);
    for (const auto& [path, bytes] : contents.files)
        tree.write(path, bytes);
}

// Runs the fault-planned driver in `cwd` with exactly `env`, without a terminal (a session of its
// own, standard input from /dev/null) and with its standard error kept in the tree. Spawned, not
// forked, so that many runs can start from the sweep's threads at once.
int run_gateway(const std::string& program, const std::string& plan, const std::vector<std::string>& args,
                const std::string& cwd, const std::map<std::string, std::string>& env) {
    std::vector<std::string> arg_text{GATEWAY_UNDER_TEST_PATH, program, plan};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env)
        env_text.push_back(name + "=" + value);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env_text.push_back(std::string(name) + "=" + value);
    std::vector<char*> argv;
    for (std::string& text : arg_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string errors = cwd + "/gateway.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return -1;
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

// Runs `job(0)` .. `job(count - 1)` on a few threads; each job writes only its own result.
void run_in_parallel(long count, const std::function<void(long)>& job) {
    std::atomic<long> next{0};
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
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
    for (const std::string& leftover : seen.leftovers)
        text += " leftover " + leftover;
    for (const std::string& fault : seen.faults)
        text += " FAULT " + fault;
    return text;
}

int copies(const census& seen, const std::string& message) {
    auto found = seen.outputs.find(message);
    return (found == seen.outputs.end() ? 0 : found->second) + (seen.intact.count(message) ? 1 : 0);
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
const std::string foreign_text = "From: other\r\nTo:           x@y.z\r\n\r\nqueued by the mailer\r\n";
const std::string foreign_work = "y.z\r\nother@myhost\r\nx@y.z\r\n";

tree_contents outbound_start() {
    tree_contents start;
    start.files["C/autoexec.net"] = "rem KA9Q start-up\r\nhostname " + host_name + "\r\nstart smtp\r\n";
    start.files[queue_dir + "SEQUENCE.SEQ"] = "5";
    // A job of the mailer's own under the number the counter reaches next: never touched.
    start.files[queue_dir + "6.TXT"] = foreign_text;
    start.files[queue_dir + "6.WRK"] = foreign_work;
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

census take_outbound_census(const tree_fixture& tree, const std::map<std::string, expected_job>& jobs) {
    census seen;
    for (const auto& [name, bytes] : outgoing_messages) {
        std::optional<std::string> now = tree.read("GW/" + name + ".TXT");
        if (now && *now == bytes)
            seen.intact.insert(name);
        else if (now)
            seen.faults.push_back("GW/" + name + ".TXT changed");
    }
    for (const std::string& name : tree.list("GW"))
        if (name.size() != 5 || !outgoing_messages.count(name.substr(0, 1)))
            seen.faults.push_back("stray GW/" + name);

    std::vector<std::string> names = tree.list(queue_dir);
    std::set<std::string> present(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string stem, extension;
        if (name == "SEQUENCE.SEQ")
            continue;
        if (name == "6.TXT" || name == "6.WRK") {
            if (tree.read(queue_dir + name) != (name == "6.TXT" ? foreign_text : foreign_work))
                seen.faults.push_back("the mailer's job " + name + " changed");
            continue;
        }
        if (!split_numbered(name, stem, extension)) {
            seen.leftovers.push_back(name);
            continue;
        }
        bool locked = present.count(stem + ".LCK") > 0;
        if (extension == "LCK") {
            seen.leftovers.push_back(name);
        } else if (extension == "WRK" && locked) {
            seen.leftovers.push_back(name + " (locked)");
        } else if (extension == "WRK") {
            std::string work = tree.read(queue_dir + name).value_or("");
            std::optional<std::string> text = tree.read(queue_dir + stem + ".TXT");
            auto job = jobs.find(work);
            if (job == jobs.end() || !text || *text != job_text(job->second, stem))
                seen.faults.push_back("job " + stem + " incomplete or wrong");
            else
                ++seen.outputs[job->second.message];
        } else if (extension == "TXT" && !present.count(stem + ".WRK")) {
            if (locked)
                seen.leftovers.push_back(name + " (locked)");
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

census take_inbound_census(const tree_fixture& tree, const std::vector<std::string>& messages) {
    census seen;
    std::optional<std::string> mailbox = tree.read(mailbox_path);
    if (mailbox && *mailbox == mailbox_bytes)
        for (std::size_t i = 0; i < messages.size(); ++i)
            seen.intact.insert(std::to_string(i));
    else if (mailbox)
        seen.faults.push_back("mailbox changed");
    for (const std::string& name : tree.list("C/SPOOL/MAIL"))
        if (name == "john.LCK")
            seen.leftovers.push_back(name);
        else if (name != "john.TXT")
            seen.faults.push_back("stray C/SPOOL/MAIL/" + name);
    for (const std::string& name : tree.list("PM"))
        if (name != "SEQUENCE.SEQ" && name != "john")
            seen.leftovers.push_back("PM/" + name);
    for (const std::string& name : tree.list("PM/john")) {
        std::string stem, extension;
        std::string bytes = tree.read("PM/john/" + name).value_or("");
        if (name == "3.CNM") {
            if (bytes != foreign_mail)
                seen.faults.push_back("the user's unread 3.CNM changed");
        } else if (split_numbered(name, stem, extension) && extension == "CNM") {
            auto found = std::find(messages.begin(), messages.end(), bytes);
            if (found == messages.end())
                seen.faults.push_back(name + " partial or wrong");
            else
                ++seen.outputs[std::to_string(found - messages.begin())];
        } else {
            seen.leftovers.push_back("PM/john/" + name);
        }
    }
    return seen;
}

// ---- the sweep

struct clean_run {
    int status = -1;
    long operations = 0;
};

clean_run count_operations(const sweep_case& gateway) {
    tree_fixture tree;
    lay_out(tree, gateway.start);
    std::map<std::string, std::string> env = gateway.env;
    env["GATEWAY_OP_COUNT_FILE"] = tree.path("op-count");
    clean_run result;
    result.status = run_gateway(gateway.program, "-", gateway.args, tree.root, env);
    result.operations = std::atol(tree.read("op-count").value_or("0").c_str());
    return result;
}

// One run with the planned fault, its checks, and the clean run after it. Empty when all holds.
std::string sweep_one(const sweep_case& gateway, const std::string& plan, bool crash) {
    tree_fixture tree;
    lay_out(tree, gateway.start);
    std::string problems;
    auto problem = [&](const std::string& text) { problems += "\n  " + text; };

    int status = run_gateway(gateway.program, plan, gateway.args, tree.root, gateway.env);
    census after = gateway.take_census(tree);
    std::string log = tree.read(gateway.log_name).value_or("");
    if (crash ? status != 128 + SIGKILL : !gateway.fault_statuses.count(status))
        problem("status " + std::to_string(status));
    for (const std::string& fault : after.faults)
        problem(fault);
    for (const std::string& message : gateway.messages) {
        int held = copies(after, message);
        bool doubled = held == 2 && after.intact.count(message) > 0;
        // A second copy only where a source could not be deleted after its delivery (status 21,
        // said in the log), or where the process died between the two.
        bool delete_failed = log.find(gateway.delete_failure_text(message)) != std::string::npos;
        if (held == 0)
            problem("message " + message + " lost");
        else if (held > 1 && !(doubled && (crash || (delete_failed && status == 21))))
            problem("message " + message + " held " + std::to_string(held) + " times");
        if (gateway.never_output.count(message) && !after.intact.count(message))
            problem("refused message " + message + " not left in place");
    }
    // A failed run may leave only what it says it could not remove.
    if (!crash && !after.leftovers.empty() && log.find("Unable to remove") == std::string::npos)
        problem("left behind unannounced");
    if (!crash && status == 0 && !after.intact.empty())
        problem("success reported with mail left in its source");

    int again = run_gateway(gateway.program, "-", gateway.args, tree.root, gateway.env);
    census final_state = gateway.take_census(tree);
    bool mail_waiting = false;
    for (const std::string& message : after.intact)
        mail_waiting = mail_waiting || !gateway.never_output.count(message);
    if (again != (mail_waiting ? gateway.clean_status : gateway.idle_status))
        problem("the clean run after it ends " + std::to_string(again));
    for (const std::string& fault : final_state.faults)
        problem("after the clean run: " + fault);
    for (const std::string& leftover : final_state.leftovers)
        problem("after the clean run, left behind: " + leftover);
    for (const std::string& message : gateway.messages) {
        if (gateway.never_output.count(message)) {
            if (!final_state.intact.count(message) || final_state.outputs[message] != 0)
                problem("refused message " + message + " not left in place by the clean run");
            continue;
        }
        // Every message delivered once overall, twice only where the failed run had doubled it.
        if (final_state.intact.count(message) || final_state.outputs[message] != copies(after, message))
            problem("after the clean run, message " + message + " delivered " +
                    std::to_string(final_state.outputs[message]) + " times");
    }
    if (problems.empty())
        return {};
    std::string errors = tree.read("gateway.err").value_or("");
    return "plan " + plan + ":" + problems + "\n  after the run:" + describe(after) +
           "\n  after the clean run:" + describe(final_state) +
           (errors.empty() ? "" : "\n  stderr: " + errors);
}

// Every operation k of the clean run fails in turn in each of `kinds`; all findings, in order.
std::vector<std::string> sweep(const sweep_case& gateway, long operations,
                               const std::vector<std::string>& kinds) {
    long runs = operations * static_cast<long>(kinds.size());
    std::vector<std::string> findings(static_cast<std::size_t>(runs));
    run_in_parallel(runs, [&](long run) {
        long k = run / static_cast<long>(kinds.size()) + 1;
        const std::string& kind = kinds[static_cast<std::size_t>(run) % kinds.size()];
        findings[static_cast<std::size_t>(run)] =
            sweep_one(gateway, std::to_string(k) + ":" + kind, kind == "crash");
    });
    findings.erase(std::remove(findings.begin(), findings.end(), std::string()), findings.end());
    return findings;
}

void expect_no_findings(const std::vector<std::string>& findings) {
    EXPECT_TRUE(findings.empty()) << findings.size() << " failing runs";
    for (std::size_t i = 0; i < findings.size() && i < 20; ++i)
        ADD_FAILURE() << findings[i];
}

// The outbound case, with the expected jobs taken from a clean run over the same tree.
sweep_case outbound_case() {
    sweep_case gateway;
    gateway.program = "pmtoka";
    gateway.args = {"john", "John Doe"};
    gateway.env = {{"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "GW"}};
    gateway.start = outbound_start();
    gateway.log_name = "pmtoka.log";
    for (const auto& [name, bytes] : outgoing_messages)
        gateway.messages.push_back(name);
    gateway.fault_statuses = {15, 16, 18, 20, 21};
    gateway.clean_status = 21; // the refused message stays
    gateway.idle_status = 21;
    gateway.never_output = {"C"};
    gateway.delete_failure_text = [](const std::string& message) {
        return "Unable to delete GW/" + message + ".TXT";
    };

    tree_fixture tree;
    lay_out(tree, gateway.start);
    std::map<std::string, expected_job> jobs;
    if (run_gateway(gateway.program, "-", gateway.args, tree.root, gateway.env) == 21) {
        for (const std::string& name : tree.list(queue_dir)) {
            std::string stem, extension;
            if (!split_numbered(name, stem, extension) || extension != "WRK" || stem == "6")
                continue;
            std::string work = tree.read(queue_dir + name).value_or("");
            std::string text = tree.read(queue_dir + stem + ".TXT").value_or("");
            replace_all(text, "<" + stem + "@" + host_name + ">", "<#@" + host_name + ">");
            std::string message = work.find("alice") != std::string::npos ? "A"
                                  : work.find("bob") != std::string::npos ? "B"
                                                                          : "D";
            jobs[work] = expected_job{message, text};
        }
    }
    gateway.take_census = [jobs](const tree_fixture& state) { return take_outbound_census(state, jobs); };
    return gateway;
}

sweep_case inbound_case() {
    sweep_case gateway;
    gateway.program = "katopm";
    gateway.args = {"john"};
    gateway.env = {{"KA9Q", "C/SPOOL/MQUEUE"}, {"PMAIL", "PM"}};
    gateway.start = inbound_start();
    gateway.log_name = "katopm.log";
    gateway.fault_statuses = {0, 17, 20, 21, 22};
    gateway.clean_status = 0;
    gateway.idle_status = 17; // no mailbox
    gateway.delete_failure_text = [](const std::string&) { return "Unable to delete " + mailbox_path; };

    tree_fixture tree;
    lay_out(tree, gateway.start);
    std::vector<std::string> messages;
    if (run_gateway(gateway.program, "-", gateway.args, tree.root, gateway.env) == 0) {
        std::map<int, std::string> by_number;
        for (const std::string& name : tree.list("PM/john"))
            if (name != "3.CNM")
                by_number[std::atoi(name.c_str())] = tree.read("PM/john/" + name).value_or("");
        for (const auto& [number, bytes] : by_number)
            messages.push_back(bytes);
    }
    for (std::size_t i = 0; i < messages.size(); ++i)
        gateway.messages.push_back(std::to_string(i));
    gateway.take_census = [messages](const tree_fixture& state) {
        return take_inbound_census(state, messages);
    };
    return gateway;
}

const std::vector<std::string> failure_kinds = {"eio", "enospc", "short"};

TEST(FaultSweep, OutboundReferenceRunConvertsEveryMessageOnce) {
    sweep_case gateway = outbound_case();
    tree_fixture tree;
    lay_out(tree, gateway.start);
    census clean = gateway.take_census(tree);
    ASSERT_EQ(clean.intact.size(), 4u);
    ASSERT_EQ(run_gateway(gateway.program, "-", gateway.args, tree.root, gateway.env), 21);
    clean = gateway.take_census(tree);
    EXPECT_EQ(describe(clean), " Ax1 Bx1 Dx1 intact: C");
    // The jobs that every later run is held to are the conversion itself, numbered as it goes:
    // the mailer's job 6 is skipped.
    std::string alice_text;
    for (const char* number : {"5", "7", "8"})
        if (tree.read(queue_dir + number + ".WRK").value_or("").find("\r\nalice@one.example\r\n") !=
            std::string::npos)
            alice_text = tree.read(queue_dir + number + ".TXT").value_or("") + "|" + number;
    EXPECT_EQ(alice_text.substr(0, 52), "From:         john@myhost  John Doe\r\nMessage-ID:   <");
    EXPECT_NE(alice_text.find("X-mailer: Pegasus Mail v2.23  Via Corvane Gateway software.\r\n"),
              std::string::npos);
    EXPECT_EQ(tree.read(queue_dir + "SEQUENCE.SEQ"), "9");
}

TEST(FaultSweep, InboundReferenceRunSplitsTheMailboxExactly) {
    sweep_case gateway = inbound_case();
    ASSERT_EQ(gateway.messages.size(), 4u);
    tree_fixture tree;
    lay_out(tree, gateway.start);
    ASSERT_EQ(run_gateway(gateway.program, "-", gateway.args, tree.root, gateway.env), 0);
    std::string joined;
    for (const char* name : {"2.cnm", "4.cnm", "5.cnm", "6.cnm"})
        joined += tree.read(std::string("PM/john/") + name).value_or("<missing>");
    EXPECT_EQ(joined, as_text_copy(mailbox_bytes));
    EXPECT_EQ(describe(gateway.take_census(tree)), " 0x1 1x1 2x1 3x1 intact:");
}

TEST(FaultSweep, OutboundSurvivesEveryFailingOperation) {
    sweep_case gateway = outbound_case();
    clean_run clean = count_operations(gateway);
    ASSERT_EQ(clean.status, 21);
    ASSERT_GT(clean.operations, 20);
    std::printf("pmtoka: %ld host operations, each failed as %zu kinds\n", clean.operations,
                failure_kinds.size());
    expect_no_findings(sweep(gateway, clean.operations, failure_kinds));
}

TEST(FaultSweep, InboundSurvivesEveryFailingOperation) {
    sweep_case gateway = inbound_case();
    clean_run clean = count_operations(gateway);
    ASSERT_EQ(clean.status, 0);
    ASSERT_GT(clean.operations, 20);
    std::printf("katopm: %ld host operations, each failed as %zu kinds\n", clean.operations,
                failure_kinds.size());
    expect_no_findings(sweep(gateway, clean.operations, failure_kinds));
}

TEST(FaultSweep, OutboundSurvivesACrashAtEveryOperation) {
    sweep_case gateway = outbound_case();
    clean_run clean = count_operations(gateway);
    ASSERT_EQ(clean.status, 21);
    expect_no_findings(sweep(gateway, clean.operations, {"crash"}));
}

TEST(FaultSweep, InboundSurvivesACrashAtEveryOperation) {
    sweep_case gateway = inbound_case();
    clean_run clean = count_operations(gateway);
    ASSERT_EQ(clean.status, 0);
    expect_no_findings(sweep(gateway, clean.operations, {"crash"}));
}

} // namespace
