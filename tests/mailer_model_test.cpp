// The gateways beside a model of the KA9Q mailer built for this host (model_mailer): what the
// mailer makes of pmtoka's jobs, the queue counter taken by both at once, and katopm's split
// while the mailer appends. Every check is made on what the peer saw: the mailer's record of its
// wire and its numbers, and the new-mail files as a Pegasus Mail reader reads them.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <fstream>
#include <future>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const std::string pmtoka_path = PMTOKA_PATH;
const std::string katopm_path = KATOPM_PATH;
const std::string model_path = MODEL_MAILER_PATH;
const std::string host = "pc1.example.org";
const std::string sender = "JOHN@" + host;

std::string lower_text(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool begins_with(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

// The lines of LF text, line ends removed.
std::vector<std::string> lf_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(at));
            break;
        }
        lines.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string last_line(const std::string& text) {
    std::vector<std::string> lines = lf_lines(text);
    return lines.empty() ? "" : lines.back();
}

// The mailer's tree and the Pegasus Mail side beside it, the run directory being the tree's root.
// The LF tree is the POSIX mailer's own: <root>/autoexec.nos, <root>/spool/mqueue and
// <root>/spool/mail, with KA9Q=<root>/spool/mqueue as its user sets it (the queue directory's
// parent is the spool directory; the path is absolute, so the drive root has no autoexec.net).
// The DOS-style tree is the DOS mailer's: C/autoexec.net, C/SPOOL/MQUEUE and C/SPOOL/MAIL, with
// KA9Q=C/SPOOL/MQUEUE. The NOS tree is the original NOS lineage's: <root>/startup.net,
// <root>/mqueue and <root>/mail, with KA9Q=<root>/mqueue, served by the model's nos lineage.
enum class tree_style { lf, dos, nos };

std::ostream& operator<<(std::ostream& out, tree_style style) {
    return out << (style == tree_style::lf ? "lf_tree" : style == tree_style::dos ? "dos_tree" : "nos_tree");
}

struct mailer_tree {
    tree_fixture tree;
    std::string base;  // the mailer's root directory, relative to tree.root ("" or "C/")
    std::string queue; // the queue directory, relative
    std::string mail;  // the mail directory, relative
    std::string pmail; // the Pegasus Mail directory, relative
    std::string ka9q;  // the value of KA9Q
    std::string model_root;
    std::vector<std::string> lineage; // the model's options for this tree's mailer

    explicit mailer_tree(tree_style style) {
        if (style == tree_style::nos) {
            queue = "mqueue";
            mail = "mail";
            pmail = "pmail";
            // As its operator writes it: a comment first, the command indented, a note after it.
            tree.write("startup.net",
                       "# station set-up\n\n  hostname " + host + "   # on the air\nip address 10.0.0.1\n");
            ka9q = tree.path(queue);
            model_root = tree.root;
            lineage = {"--lineage=nos"};
        } else if (style == tree_style::lf) {
            queue = "spool/mqueue";
            mail = "spool/mail";
            pmail = "pmail";
            tree.write("autoexec.nos", "ip address 10.0.0.1\nhostname " + host + "\n");
            ka9q = tree.path(queue);
            model_root = tree.root;
        } else {
            base = "C/";
            queue = "C/SPOOL/MQUEUE";
            mail = "C/SPOOL/MAIL";
            pmail = "C/PMAIL";
            tree.write("C/autoexec.net", "ip address 10.0.0.1\r\nhostname " + host + "\r\n");
            ka9q = queue;
            model_root = tree.path("C");
        }
        tree.make_dir(queue);
        tree.make_dir(mail);
        tree.make_dir(pmail + "/JOHN");
        tree.make_dir("GW");
    }
    std::map<std::string, std::string> env() const {
        return {{"KA9Q", ka9q}, {"GW", "GW"}, {"PMAIL", pmail}};
    }
    run_result pmtoka() const { return run_program(pmtoka_path, {"JOHN", "John Smith"}, tree.root, env()); }
    run_result katopm() const { return run_program(katopm_path, {"JOHN"}, tree.root, env()); }
    std::vector<std::string> model_args(const std::string& command,
                                        const std::vector<std::string>& rest) const {
        std::vector<std::string> args = {command, model_root};
        args.insert(args.end(), rest.begin(), rest.end());
        args.insert(args.end(), lineage.begin(), lineage.end());
        return args;
    }
    run_result model(const std::string& command, const std::vector<std::string>& rest = {}) const {
        return run_program(model_path, model_args(command, rest), tree.root, {});
    }
    std::string record(const std::string& name) const {
        return tree.read(base + "model/" + name).value_or("");
    }
    // The mailbox of John in whatever case it lies, or "" when there is none.
    std::string mailbox() const {
        for (const std::string& name : tree.list(mail))
            if (lower_text(name) == "john.txt")
                return tree.read(mail + "/" + name).value_or("");
        return "";
    }
};

// A program running beside the test; its output goes to a file.
#ifdef _WIN32
// Windows has no fork: the program is run from a thread of the test's own, and its output is
// written to the file when it has ended.
struct background {
    long pid = -1; // positive while it runs
    std::future<run_result> run;
    std::string output_path;
};

background start_background(const std::string& program, const std::vector<std::string>& args,
                            const std::string& output_path) {
    background job;
    job.pid = 1;
    job.output_path = output_path;
    job.run =
        std::async(std::launch::async, [program, args] { return run_program(program, args, ".", {}, 600); });
    return job;
}

int wait_for(background& job) {
    run_result result = job.run.get();
    std::ofstream(job.output_path, std::ios::binary) << result.output << result.errors;
    job.pid = -1;
    return result.status;
}

bool has_ended(background& job, int& status) {
    if (job.run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    status = wait_for(job);
    return true;
}
#else
// A program running beside the test; its output goes to a file.
struct background {
    pid_t pid = -1;
};

background start_background(const std::string& program, const std::vector<std::string>& args,
                            const std::string& output_path) {
    background job;
    job.pid = fork();
    if (job.pid == 0) {
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0)
            _exit(126);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<std::string> arg_text{program};
        arg_text.insert(arg_text.end(), args.begin(), args.end());
        std::vector<char*> arg_ptrs;
        for (auto& text : arg_text)
            arg_ptrs.push_back(text.data());
        arg_ptrs.push_back(nullptr);
        execv(program.c_str(), arg_ptrs.data());
        _exit(127);
    }
    return job;
}

bool has_ended(background& job, int& status) {
    int wait_status = 0;
    pid_t got = waitpid(job.pid, &wait_status, WNOHANG);
    if (got != job.pid)
        return false;
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    job.pid = -1;
    return true;
}

int wait_for(background& job) {
    int wait_status = 0;
    while (waitpid(job.pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    job.pid = -1;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
#endif

// Pegasus Mail's reading of a new-mail file: CR LF text, so every line ends in CR LF and no other
// CR occurs. Returns the lines, or sets `fault` to the first line that breaks the rule.
std::vector<std::string> read_new_mail(const std::string& bytes, std::string& fault) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos || line.empty() || line.back() != '\r') {
            fault = "line " + std::to_string(lines.size() + 1) + " does not end in CR LF: " + line;
            return lines;
        }
        line.pop_back();
        if (line.find('\r') != std::string::npos) {
            fault = "line " + std::to_string(lines.size() + 1) + " holds a CR of its own: " + line;
            return lines;
        }
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// John's new-mail files (N.CNM in any case) in number order, each as Pegasus Mail reads it.
std::vector<std::vector<std::string>> new_mail_of(const mailer_tree& t) {
    std::map<long, std::string> by_number;
    std::string dir = t.pmail + "/JOHN";
    for (const std::string& name : t.tree.list(dir)) {
        if (name == directory_lock_name)
            continue;
        char* end = nullptr;
        long number = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || lower_text(end) != ".cnm") {
            ADD_FAILURE() << "unexpected entry " << name << " in " << dir;
            continue;
        }
        by_number[number] = name;
    }
    std::vector<std::vector<std::string>> messages;
    for (const auto& [number, name] : by_number) {
        std::string fault;
        messages.push_back(read_new_mail(t.tree.read(dir + "/" + name).value_or(""), fault));
        EXPECT_EQ(fault, "") << name;
    }
    return messages;
}

// The messages of a mailbox as the mailer wrote them: each from its "From " separator line on.
std::vector<std::vector<std::string>> mailbox_messages(const std::string& bytes) {
    std::vector<std::vector<std::string>> messages;
    for (const std::string& line : lf_lines(bytes)) {
        if (begins_with(line, "From ") || messages.empty())
            messages.emplace_back();
        messages.back().push_back(line);
    }
    return messages;
}

// The first line of `lines` beginning with `head`, or "".
std::string line_with(const std::vector<std::string>& lines, const std::string& head) {
    for (const std::string& line : lines)
        if (begins_with(line, head))
            return line;
    return "";
}

// ---------------------------------------------------------------------------------------------
// Round trip: Pegasus Mail -> pmtoka -> the mailer's queue scan, wire and own server -> the
// mailbox -> katopm -> Pegasus Mail.

struct outgoing {
    std::string file;
    std::string subject;
    std::vector<std::string> body;
};

const std::vector<outgoing> round_trip_messages = {
    {"MSG1.TXT", "Lunch", {"See you at noon."}},
    {"MSG2.TXT",
     "Quoting",
     {"From here on the mailer quotes.", ".a line that begins with a dot", "", std::string(300, 'w'),
      "last line"}},
    {"MSG3.TXT", "Empty body", {}},
};

std::vector<std::string> pegasus_header(const std::string& subject) {
    return {"From: Fred Bloggs <fred@elsewhere.example>", "To:           john@" + host, "Subject: " + subject,
            "X-mailer: Pegasus Mail v2.23"};
}

// The lines the mailer's server must read for job `number`: the message as pmtoka converts it.
std::vector<std::string> expected_job_lines(const outgoing& message, const std::string& number) {
    std::vector<std::string> lines = {"From:         " + sender + "  John Smith",
                                      "Message-ID:   <" + number + "@" + host + ">",
                                      "To:           john@" + host,
                                      "Subject: " + message.subject,
                                      "X-mailer: Pegasus Mail v2.23  Via Corvane Gateway software.",
                                      ""};
    lines.insert(lines.end(), message.body.begin(), message.body.end());
    return lines;
}

class RoundTrip : public testing::TestWithParam<tree_style> {};

TEST_P(RoundTrip, EveryJobArrivesByteForByteAndSplitsIntoCrLfNewMail) {
    mailer_tree t(GetParam());
    for (const outgoing& message : round_trip_messages) {
        std::string text;
        for (const std::string& line : pegasus_header(message.subject))
            text += line + "\r\n";
        text += "\r\n";
        for (const std::string& line : message.body)
            text += line + "\r\n";
        t.tree.write("GW/" + message.file, text);
    }
    run_result queued = t.pmtoka();
    ASSERT_EQ(queued.status, 0) << queued.output << t.tree.read("pmtoka.log").value_or("");

    for (const std::string& name : t.tree.list(t.queue))
        EXPECT_EQ(name, lower_text(name)) << "the mailer opens the names of the queue in lower case only";
    run_result scanned = t.model("scan");
    EXPECT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_EQ(t.record("events"), "") << "every job is found and sent";

    std::vector<std::string> sent = t.tree.list(t.base + "model/wire");
    EXPECT_EQ(sent.size(), round_trip_messages.size());
    for (const std::string& stem : sent) {
        SCOPED_TRACE("job " + stem);
        std::string wire = t.record("wire/" + stem);
        EXPECT_EQ(wire.find("\r\r\n"), std::string::npos) << "CR CR LF on the wire";
        std::vector<std::string> received = lf_lines(t.record("received/" + stem));
        std::string subject = line_with(received, "Subject: ").substr(9);
        auto message = std::find_if(round_trip_messages.begin(), round_trip_messages.end(),
                                    [&](const outgoing& m) { return m.subject == subject; });
        ASSERT_NE(message, round_trip_messages.end())
            << "no known Subject in " << testing::PrintToString(received);
        EXPECT_EQ(received, expected_job_lines(*message, stem));
        // Kept in the header block: none of these fell into the body.
        auto header_end = std::find(received.begin(), received.end(), "");
        for (const char* field : {"From:", "Message-ID:", "To:", "Subject:", "X-mailer:"})
            EXPECT_TRUE(std::any_of(received.begin(), header_end,
                                    [&](const std::string& line) { return begins_with(line, field); }))
                << field << " is not in the header block";
    }
    EXPECT_EQ(t.tree.list(t.queue), std::vector<std::string>{"sequence.seq"});

    std::vector<std::vector<std::string>> delivered = mailbox_messages(t.mailbox());
    EXPECT_EQ(delivered.size(), round_trip_messages.size());
    run_result split = t.katopm();
    EXPECT_EQ(split.status, 0) << split.output;
    EXPECT_EQ(new_mail_of(t), delivered) << "each new-mail file is the message as the mailer delivered it";
    EXPECT_EQ(t.mailbox(), "");
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip, testing::Values(tree_style::lf, tree_style::dos, tree_style::nos),
                         testing::PrintToStringParamName());

// ---------------------------------------------------------------------------------------------
// The queue counter, taken by pmtoka and by the mailer at the same time.

std::set<long> numbers_in(const std::string& lines, std::vector<long>& doubled) {
    std::set<long> numbers;
    for (const std::string& line : lf_lines(lines))
        if (!numbers.insert(std::atol(line.c_str())).second)
            doubled.push_back(std::atol(line.c_str()));
    return numbers;
}

// How a mailer names and finds its files: the POSIX build opens the lower-case names only; a DOS
// build on a case-insensitive share or in an emulator finds any case and creates its own.
const std::vector<std::string> posix_mailer = {};
const std::vector<std::string> dos_mailer_upper = {"--case=upper", "--any-case"};

struct counter_case {
    const char* name;
    tree_style style;
    std::vector<std::string> naming;
};

void PrintTo(const counter_case& c, std::ostream* out) {
    *out << c.name;
}

class QueueCounter : public testing::TestWithParam<counter_case> {};

TEST_P(QueueCounter, NoNumberIsIssuedTwiceWhileTheMailerTakesNumbersConcurrently) {
    constexpr int runs = 4;
    constexpr int messages_a_run = 50;
    const counter_case& c = GetParam();
    mailer_tree t(c.style);
    // The mailer with its own retry interval and give-up, taking numbers as fast as it can.
    std::vector<std::string> rest = {"0", "--pause-ms=1"};
    rest.insert(rest.end(), c.naming.begin(), c.naming.end());
    background mailer =
        start_background(model_path, t.model_args("take-numbers", rest), t.tree.path("model-output"));
    std::size_t taken_before = 0;
    for (int run = 0; run < runs; ++run) {
        // Each run starts once the mailer has taken a few more numbers, so that the two overlap
        // however quickly a run goes (bounded: the check below says if they did not).
        for (int wait = 0; wait < 200; ++wait) {
            std::size_t taken = lf_lines(t.record("numbers")).size();
            if (taken >= taken_before + 5) {
                taken_before = taken;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int i = 0; i < messages_a_run; ++i)
            t.tree.write("GW/M" + std::to_string(i) + ".TXT", "From: fred\r\nTo:           bob" +
                                                                  std::to_string(i) +
                                                                  "@example.com\r\n\r\nhi\r\n");
        run_result queued = t.pmtoka();
        EXPECT_EQ(queued.status, 0) << queued.output;
    }
    t.tree.write(t.base + "model/stop", "");
    EXPECT_EQ(wait_for(mailer), 0) << "the mailer gave up on the counter lock: "
                                   << t.tree.read("model-output").value_or("");
    EXPECT_EQ(t.record("events").find("gave-up"), std::string::npos) << t.record("events");

    std::vector<long> doubled;
    std::set<long> mailer_numbers = numbers_in(t.record("numbers"), doubled);
    EXPECT_EQ(doubled, std::vector<long>{}) << "the model issued a number twice";
    EXPECT_GT(mailer_numbers.size(), 10u) << "the mailer took too few numbers to overlap the runs";

    std::set<long> job_numbers;
    std::vector<long> collisions;
    for (const std::string& name : t.tree.list(t.queue)) {
        if (lower_text(name.substr(name.find('.') + 1)) != "txt")
            continue;
        long number = std::atol(name.c_str());
        job_numbers.insert(number);
        std::string id = line_with(lf_lines(t.tree.read(t.queue + "/" + name).value_or("")), "Message-ID:");
        EXPECT_EQ(id.substr(0, id.find('@')), "Message-ID:   <" + std::to_string(number)) << name;
        if (mailer_numbers.count(number) != 0)
            collisions.push_back(number);
    }
    EXPECT_EQ(job_numbers.size(), static_cast<std::size_t>(runs * messages_a_run));
    EXPECT_EQ(collisions.size(), 0u) << "numbers both pmtoka's jobs and the mailer's, first "
                                     << (collisions.empty() ? 0 : collisions.front());

    long largest = std::max(mailer_numbers.empty() ? 0 : *mailer_numbers.rbegin(),
                            job_numbers.empty() ? 0 : *job_numbers.rbegin());
    // The lower-case counter where there is one, else the one of another case.
    std::string counter = "<none>";
    for (const std::string& name : t.tree.list(t.queue))
        if (lower_text(name) == "sequence.seq" && (counter == "<none>" || name == "sequence.seq"))
            counter = t.tree.read(t.queue + "/" + name).value_or("<unreadable>");
    EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos) << counter;
    EXPECT_GE(std::atol(counter.c_str()), largest) << "sequence.seq holds the last number used";
    std::vector<std::string> one = {"1"};
    one.insert(one.end(), c.naming.begin(), c.naming.end());
    EXPECT_EQ(t.model("take-numbers", one).status, 0);
    std::set<long> after = numbers_in(t.record("numbers"), doubled);
    EXPECT_GT(after.empty() ? 0 : *after.rbegin(), largest) << "the mailer's next number is a new one";
}

INSTANTIATE_TEST_SUITE_P(Trees, QueueCounter,
                         testing::Values(counter_case{"lf_tree_posix_mailer", tree_style::lf, posix_mailer},
                                         counter_case{"dos_tree_posix_mailer", tree_style::dos, posix_mailer},
                                         counter_case{"dos_tree_dos_mailer", tree_style::dos,
                                                      dos_mailer_upper}),
                         [](const testing::TestParamInfo<counter_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// katopm's split while the mailer delivers into the same mailbox.

struct delivery_case {
    const char* name;
    tree_style style;
    std::vector<std::string> naming; // how the mailer names and finds its files
    bool unlistable = false;         // the MAIL directory can be written and searched, not listed
};

void PrintTo(const delivery_case& c, std::ostream* out) {
    *out << c.name;
}

class ConcurrentDelivery : public testing::TestWithParam<delivery_case> {};

TEST_P(ConcurrentDelivery, EveryMessageAppendedDuringSplitsEndsUpOnceInNewMailOrTheMailbox) {
    constexpr int messages = 150;
    const delivery_case& c = GetParam();
#ifndef _WIN32
    if (c.unlistable && geteuid() == 0)
        GTEST_SKIP() << "root lists every directory";
#endif
    mailer_tree t(c.style);
    // A lock left by the mailer's last life is cleared as it starts.
    t.tree.write(t.mail + "/JOHN.LCK", "");
    t.tree.write(t.mail + "/john.lck", "");
    EXPECT_EQ(t.model("startup").status, 0);
    EXPECT_EQ(t.tree.list(t.mail), std::vector<std::string>{});
#ifndef _WIN32
    if (c.unlistable) {
        ASSERT_EQ(chmod(t.tree.path(t.mail).c_str(), 0300), 0);
    }
#endif

    // A few milliseconds between deliveries, so that splits overlap them even on a busy machine;
    // more under Wine, where a run takes a tenth of a second or more only to start.
    const std::string pause = under_wine() ? "--pause-ms=20" : "--pause-ms=4";
    std::vector<std::string> rest = {"john", sender, "1", std::to_string(messages), pause};
    rest.insert(rest.end(), c.naming.begin(), c.naming.end());
    background mailer =
        start_background(model_path, t.model_args("deliver-numbered", rest), t.tree.path("model-output"));
    int mailer_status = -1;
    std::map<int, int> statuses;
    for (int runs = 0; runs < 2000 && !has_ended(mailer, mailer_status); ++runs)
        ++statuses[t.katopm().status];
    if (mailer.pid > 0)
        mailer_status = wait_for(mailer);
    ++statuses[t.katopm().status];
#ifndef _WIN32
    if (c.unlistable) {
        ASSERT_EQ(chmod(t.tree.path(t.mail).c_str(), 0700), 0);
    }
#endif
    EXPECT_GT(statuses[0], 1) << "too few splits overlapped the deliveries";
    EXPECT_EQ(mailer_status, 0) << t.tree.read("model-output").value_or("");
    for (const auto& [status, count] : statuses)
        EXPECT_TRUE(status == 0 || status == 17) << count << " katopm runs ended with status " << status;

    std::map<long, int> seen;
    for (const auto& lines : new_mail_of(t))
        ++seen[std::atol(line_with(lines, "Subject: message ").substr(17).c_str())];
    for (const auto& lines : mailbox_messages(t.mailbox()))
        ++seen[std::atol(line_with(lines, "Subject: message ").substr(17).c_str())];
    std::vector<long> lost, doubled;
    for (long k = 1; k <= messages; ++k) {
        if (seen[k] == 0)
            lost.push_back(k);
        if (seen[k] > 1)
            doubled.push_back(k);
    }
    EXPECT_EQ(lost, std::vector<long>{}) << "lost";
    EXPECT_EQ(doubled, std::vector<long>{}) << "delivered twice";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(messages)) << "messages the mailer never appended";
    for (const std::string& name : t.tree.list(t.mail))
        EXPECT_NE(lower_text(name), "john.lck") << "lock left behind";
}

const delivery_case delivery_cases[] = {
    {"lf_tree_posix_mailer", tree_style::lf, posix_mailer},
    {"lf_tree_dos_mailer", tree_style::lf, dos_mailer_upper},
    {"dos_tree_posix_mailer", tree_style::dos, posix_mailer},
    {"dos_tree_dos_mailer", tree_style::dos, dos_mailer_upper},
#ifndef _WIN32 // a directory that can be searched but not listed is a mode
    {"dos_tree_dos_mailer_unlistable_mail", tree_style::dos, dos_mailer_upper, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Trees, ConcurrentDelivery, testing::ValuesIn(delivery_cases),
                         [](const testing::TestParamInfo<delivery_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// A mailbox as the mailer writes it, split at its separators only.

TEST(MailerMailbox, SplitsExactlyAtTheSeparatorsWithQuotedFromLinesKept) {
    const std::vector<std::vector<std::string>> bodies = {
        {"Subject: one", "", "From here on, quoted.", "From", "Fromage", " From indented", "last"},
        {"Subject: two", "", ">From quoted already", "From: a header-like body line", "From  two spaces"},
        {"Subject: three", "", ""},
    };
    mailer_tree t(tree_style::lf);
    std::vector<std::vector<std::string>> expected;
    for (const auto& body : bodies) {
        std::string text;
        for (const std::string& line : body)
            text += line + "\n";
        t.tree.write("message", text);
        run_result delivered = t.model("deliver", {"john", sender, t.tree.path("message")});
        ASSERT_EQ(delivered.status, 0) << delivered.output;
        expected.emplace_back();
        for (const std::string& line : body)
            expected.back().push_back((begins_with(line, "From ") ? ">" : "") + line);
    }
    std::string mailbox = t.tree.read("spool/mail/john.txt").value_or("");
    ASSERT_EQ(mailbox.find('\r'), std::string::npos) << "the mailer writes bare LF";

    run_result split = t.katopm();
    EXPECT_EQ(split.status, 0) << split.output << split.errors;
    std::vector<std::vector<std::string>> new_mail = new_mail_of(t);
    ASSERT_EQ(new_mail.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(begins_with(new_mail[i][0], "From " + sender + " ")) << new_mail[i][0];
        EXPECT_EQ(std::vector<std::string>(new_mail[i].begin() + 1, new_mail[i].end()), expected[i]);
    }
}

// Runs katopm until the mailer's mail is all delivered (a few runs at most).
void split_until_empty(const mailer_tree& t) {
    for (int run = 0; run < 5; ++run) {
        run_result split = t.katopm();
        if (split.status == 17)
            return;
        EXPECT_EQ(split.status, 0) << split.errors;
    }
    ADD_FAILURE() << "the mailbox is still there after 5 runs";
}

// The numbers of the "Subject: message <k>" messages that reached new mail or are still in the
// mailbox, with how often each did.
std::map<long, int> numbered_messages_seen(const mailer_tree& t) {
    std::map<long, int> seen;
    for (const auto& lines : new_mail_of(t))
        ++seen[std::atol(line_with(lines, "Subject: message ").substr(17).c_str())];
    for (const auto& lines : mailbox_messages(t.mailbox()))
        ++seen[std::atol(line_with(lines, "Subject: message ").substr(17).c_str())];
    return seen;
}

// Every message 1..count seen exactly once.
void expect_each_once(const std::map<long, int>& seen, long count) {
    std::vector<long> lost, doubled;
    for (long k = 1; k <= count; ++k) {
        auto found = seen.find(k);
        if (found == seen.end())
            lost.push_back(k);
        else if (found->second > 1)
            doubled.push_back(k);
    }
    EXPECT_EQ(lost, std::vector<long>{}) << "lost";
    EXPECT_EQ(doubled, std::vector<long>{}) << "delivered twice";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count)) << "messages nobody sent";
}

// JNOS's index beside the mailbox: katopm leaves it to the mailer, which drops it once the
// mailbox is gone; a mailbox delivered after a split starts afresh, never under an index that
// describes another file.
TEST(MailerMailbox, TheMailersIndexIsLeftToTheMailer) {
    mailer_tree t(tree_style::lf);
    t.tree.write("message", "Subject: indexed\n\nbody\n");
    const std::vector<std::string> deliver_message = {"john", sender, t.tree.path("message")};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(t.model("deliver", deliver_message).status, 0);
    ASSERT_TRUE(t.tree.exists("spool/mail/john.ind"));
    EXPECT_EQ(t.katopm().status, 0);
    EXPECT_EQ(new_mail_of(t).size(), 3u);
    ASSERT_EQ(t.model("deliver", deliver_message).status, 0);
    EXPECT_EQ(t.katopm().status, 0);
    EXPECT_EQ(new_mail_of(t).size(), 4u);
    EXPECT_EQ(t.model("tidy").status, 0);
    EXPECT_EQ(t.record("events"), "removed-index john\nremoved-index john\n")
        << "the mailer drops the index of each mailbox that is gone, and of no other";
    EXPECT_EQ(t.tree.list("spool/mail"), std::vector<std::string>{});
}

// The NOS mailer's reading of its counter, which the NOS tests rely on: data without a line feed
// runs on into what its buffer held before.
TEST(NosModel, CounterReaderRunsOnWhereTheLineFeedIsMissing) {
    mailer_tree t(tree_style::nos);
    struct read_case {
        std::string counter;
        std::string buffer;
        std::string taken;
    };
    const read_case cases[] = {
        {"9", "10\n", "91"},      {"9\n", "10\n", "10"}, {"9", "", "10"},
        {"123456789\n", "", "1"}, {"", "77\n", "1"},
    };
    for (const read_case& c : cases) {
        t.tree.write("mqueue/sequence.seq", c.counter);
        EXPECT_EQ(t.model("take-numbers", {"1", "--buffer=" + c.buffer}).status, 0);
        EXPECT_EQ(last_line(t.record("numbers")), c.taken) << testing::PrintToString(c.counter);
        EXPECT_EQ(t.tree.read("mqueue/sequence.seq"), c.taken + "\n");
    }
}

// ---------------------------------------------------------------------------------------------
// A mailer restarted by its watchdog during a split: its start-up removes every mailbox lock,
// katopm's included, and its deliveries go on at once.

TEST(MailerRestart, DuringASplitNothingIsLostOrDoubled) {
    // Enough that restarts fall within the split (under Wine each message takes far longer).
    const int queued_messages = under_wine() ? 300 : 3000;
    constexpr int later_messages = 200;
    mailer_tree t(tree_style::lf);
    ASSERT_EQ(
        t.model("deliver-numbered", {"john", sender, "1", std::to_string(queued_messages), "--pause-ms=0"})
            .status,
        0);
    background mailer = start_background(
        model_path,
        t.model_args("deliver-numbered", {"john", sender, std::to_string(queued_messages + 1),
                                          std::to_string(queued_messages + later_messages), "--pause-ms=2"}),
        t.tree.path("model-output"));
    run_result first_split;
    bool split_done = false;
    std::thread splitter([&] {
        first_split = t.katopm();
        __atomic_store_n(&split_done, true, __ATOMIC_RELEASE);
    });
    // Restarts while the split runs, each between two of the mailer's deliveries.
    while (!__atomic_load_n(&split_done, __ATOMIC_ACQUIRE)) {
        if (!t.tree.exists(t.base + "model/restart"))
            t.tree.write(t.base + "model/restart", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    splitter.join();
    EXPECT_TRUE(first_split.status == 0 || first_split.status == 21) << first_split.errors;
    EXPECT_EQ(wait_for(mailer), 0) << t.tree.read("model-output").value_or("");
    EXPECT_NE(t.record("events").find("restarted"), std::string::npos) << "the split ended before a restart";
    split_until_empty(t);
    expect_each_once(numbered_messages_seen(t), queued_messages + later_messages);
}

// ---------------------------------------------------------------------------------------------
// The original NOS tree: startup.net, no counter lock, a counter read without a terminator, job
// names of 8 characters, every file 0600.

#ifndef _WIN32 // modes, owners and groups

struct file_facts {
    unsigned mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

file_facts facts_of(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return {};
    return {static_cast<unsigned>(info.st_mode & 07777), info.st_uid, info.st_gid};
}

void write_message(const mailer_tree& t, const std::string& file, const std::string& subject) {
    std::string text;
    for (const std::string& line : pegasus_header(subject))
        text += line + "\r\n";
    t.tree.write("GW/" + file, text + "\r\nbody of " + subject + "\r\n");
}

constexpr gid_t other_group = 64100; // a group that is not the test's own

TEST(NosTree, RoundTripWith0600FilesEightDigitNumbersAndTheCounterReadWithoutALock) {
    if (std::filesystem::exists("/autoexec.net"))
        GTEST_SKIP() << "/autoexec.net exists on this machine: it would name the host first";
    mailer_tree t(tree_style::nos);
    // The mailer's own counter, 0600 as it makes every file, two numbers short of the top.
    t.tree.write(t.queue + "/sequence.seq", "99999996\n");
    ASSERT_EQ(t.model("take-numbers", {"1"}).status, 0);
    const std::string counter = t.queue + "/sequence.seq";
    ASSERT_EQ(t.tree.read(counter), "99999997\n");
    ASSERT_EQ(chmod(t.tree.path(counter).c_str(), 0600), 0);
    // The Pegasus user's directory has a group of its own (where this run may give it one).
    const gid_t pegasus_group = geteuid() == 0 ? other_group : getegid();
    ASSERT_EQ(chown(t.tree.path(t.pmail + "/JOHN").c_str(), geteuid(), pegasus_group), 0);

    for (const char* subject : {"one", "two", "three"})
        write_message(t, std::string("M") + subject + ".TXT", subject);
    run_result queued = t.pmtoka();
    ASSERT_EQ(queued.status, 0) << queued.errors << t.tree.read("pmtoka.log").value_or("");
    EXPECT_NE(queued.errors.find("Hostname = " + host), std::string::npos) << queued.errors;

    // Within 8 digits, then round to 1: every job name is 8.3 for this mailer.
    std::set<std::string> stems;
    for (const std::string& name : t.tree.list(t.queue))
        if (name != "sequence.seq")
            stems.insert(name.substr(0, name.find('.')));
    EXPECT_EQ(stems, (std::set<std::string>{"99999998", "99999999", "1"}));
    // Rewritten with its line end, keeping the mailer's mode: the mailer's reader, whose buffer
    // still holds a longer number, reads exactly the number written.
    EXPECT_EQ(t.tree.read(counter), "1\n");
    EXPECT_EQ(facts_of(t.tree.path(counter)).mode, 0600u);
    run_result next = t.model("take-numbers", {"1", "--buffer=99999997\n"});
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(last_line(t.record("numbers")), "2") << "the mailer read the counter as another number";

    run_result scanned = t.model("scan");
    EXPECT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_EQ(t.record("events"), "") << "every job is found, named within 8 characters, and sent";
    EXPECT_EQ(t.tree.list(t.base + "model/wire").size(), 3u);
    EXPECT_EQ(facts_of(t.tree.path(t.mail + "/john.txt")).mode, 0600u) << "the model's mailbox is 0600";

    std::vector<std::vector<std::string>> delivered = mailbox_messages(t.mailbox());
    ASSERT_EQ(delivered.size(), 3u);
    run_result split = t.katopm();
    EXPECT_EQ(split.status, 0) << split.errors;
    EXPECT_EQ(new_mail_of(t), delivered);
    // The Pegasus user reads them through the group of their directory, never others.
    for (const std::string& name : t.tree.list(t.pmail + "/JOHN")) {
        file_facts facts = facts_of(t.tree.path(t.pmail + "/JOHN/" + name));
        EXPECT_EQ(facts.mode & 0667u, 0660u) << name << " mode " << std::oct << facts.mode;
        EXPECT_EQ(facts.group, pegasus_group) << name;
    }
    EXPECT_EQ(t.tree.list(t.mail), std::vector<std::string>{}) << "mailbox, taken file and lock all gone";
}

#endif

// While katopm holds john.lck the mailer requeues at once, burning a counter number a pass: the
// hold must be the take only, not the split.
TEST(NosTree, FewNumbersAreBurntWhileKatopmTakesTheMailbox) {
    // A split of these takes far longer than a take (under Wine each message takes far longer).
    const int queued_messages = under_wine() ? 300 : 3000;
    constexpr int delivered_messages = 60;
    // Under Wine a take itself lasts several of the mailer's 5 ms passes: the passes and pauses
    // are ten times as long there, so that a take still burns a pass or two and a split dozens.
    const int scale = under_wine() ? 10 : 1;
    mailer_tree t(tree_style::nos);
    ASSERT_EQ(
        t.model("deliver-numbered", {"john", sender, "1", std::to_string(queued_messages), "--pause-ms=0"})
            .status,
        0);
    ASSERT_EQ(t.record("events"), "");
    background mailer = start_background(
        model_path,
        t.model_args("deliver-numbered",
                     {"john", sender, std::to_string(queued_messages + 1),
                      std::to_string(queued_messages + delivered_messages),
                      "--pause-ms=" + std::to_string(20 * scale), "--pass-ms=" + std::to_string(5 * scale)}),
        t.tree.path("model-output"));
    int mailer_status = -1;
    int runs = 0;
    while (!has_ended(mailer, mailer_status)) {
        run_result split = t.katopm();
        EXPECT_TRUE(split.status == 0 || split.status == 17) << split.errors;
        ++runs;
    }
    EXPECT_EQ(mailer_status, 0) << t.tree.read("model-output").value_or("");
    split_until_empty(t);

    long requeued = 0;
    long longest = 0; // the most passes one delivery waited
    for (const std::string& event : lf_lines(t.record("events")))
        if (begins_with(event, "requeued john ")) {
            requeued += std::atol(event.substr(14).c_str());
            longest = std::max(longest, std::atol(event.substr(14).c_str()));
        }
    // A pass every 5 ms (Wine: 50): a hold of the whole split burns hundreds at once; a take, a
    // handful.
    EXPECT_LE(longest, 20L) << "one message was requeued that often (" << requeued << " in all, " << runs
                            << " katopm runs)";
    // Under Wine every program start takes a tenth of a second, and the mailer's passes meet the
    // short take more often: twice the room there (a lock held through the split requeued four
    // to five times a run, and one message over 50 times).
    const long requeues_a_run = under_wine() ? 4 : 2;
    EXPECT_LE(requeued, requeues_a_run * runs) << runs << " katopm runs";
    expect_each_once(numbered_messages_seen(t), queued_messages + delivered_messages);
}

#ifndef _WIN32 // user ids, setpriv, modes, read leases and fork, to the end of the file
// ---------------------------------------------------------------------------------------------
// Accounts as a deployment has them: Pegasus Mail writes as the desktop user, the gateways run as
// a service account, the mailer as its own; the three share a group that owns the queue, mail,
// gateway and Pegasus Mail directories (setgid, group-writable). Numeric ids of their own, so that
// the kernel tells them apart without the machine's account database being changed.

struct account {
    const char* name;
    uid_t uid;
    gid_t gid;
};

constexpr gid_t mail_group = 64100;
const account root_account{"root", 0, 0};
const account desktop_user{"desktop", 64101, 64101};
const account service_account{"service", 64102, 64102};
const account mailer_account{"mailer", 64103, 64103};

const std::string setpriv_path = "/usr/bin/setpriv";

// Why accounts cannot be played here, or "".
std::string accounts_unavailable() {
    if (geteuid() != 0)
        return "needs root to run programs as other accounts";
    if (access(setpriv_path.c_str(), X_OK) != 0)
        return "needs " + setpriv_path;
    return "";
}

// Runs `program` as `who` (the shared group as its one supplementary group) with `umask_text`.
run_result run_as(const account& who, const char* umask_text, const std::string& program,
                  const std::vector<std::string>& args, const std::string& cwd,
                  const std::map<std::string, std::string>& env) {
    std::vector<std::string> line = {"-c", std::string("umask ") + umask_text + " && exec \"$@\"", "sh"};
    if (who.uid != 0)
        line.insert(line.end(),
                    {setpriv_path, "--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
                     "--groups=" + std::to_string(mail_group), "--"});
    line.push_back(program);
    line.insert(line.end(), args.begin(), args.end());
    return run_program("/bin/sh", line, cwd, env);
}

void give(const tree_fixture& tree, const std::string& relative, const account& owner, mode_t mode) {
    ASSERT_EQ(chown(tree.path(relative).c_str(), owner.uid, mail_group), 0) << relative;
    ASSERT_EQ(chmod(tree.path(relative).c_str(), mode), 0) << relative;
}

// The mailer's tree (JNOS: <root>/jnos/autoexec.nos and spool/{mqueue,mail}; NOS: <root>/nos/
// startup.net, mqueue and mail), the gateway directory, the Pegasus Mail directory, and a run
// directory of the service account's (the gateways' run logs), all by absolute paths.
struct deployment {
    tree_fixture tree;
    tree_style style;
    std::string mailer_root, queue, mail, gateway = "gw", pmail = "pmail", run = "run";
    std::vector<std::string> lineage;

    explicit deployment(tree_style kind) : style(kind) {
        chmod(tree.root.c_str(), 0755);
        if (kind == tree_style::nos) {
            mailer_root = "nos";
            queue = "nos/mqueue";
            mail = "nos/mail";
            tree.write("nos/startup.net", "hostname " + host + "\n");
            lineage = {"--lineage=nos"};
        } else {
            mailer_root = "jnos";
            queue = "jnos/spool/mqueue";
            mail = "jnos/spool/mail";
            tree.write("jnos/autoexec.nos", "hostname " + host + "\n");
        }
        for (const std::string& dir : {queue, mail, gateway, pmail + "/JOHN", run,
                                       mailer_root + "/model/wire", mailer_root + "/model/received"})
            tree.make_dir(dir);
        for (const std::string& dir : {mailer_root, mailer_root + "/spool"})
            chmod(tree.path(dir).c_str(), 0755);
        for (const std::string& dir : {queue, mail})
            give(tree, dir, mailer_account, 02770);
        for (const std::string& dir : {gateway, pmail, pmail + "/JOHN"})
            give(tree, dir, desktop_user, 02770);
        give(tree, run, service_account, 0770);
        for (const std::string& dir :
             {mailer_root + "/model", mailer_root + "/model/wire", mailer_root + "/model/received"})
            chmod(tree.path(dir).c_str(), 0777); // the model's own record, not the mailer's tree
    }
    std::map<std::string, std::string> env() const {
        return {{"KA9Q", tree.path(queue)}, {"GW", tree.path(gateway)}, {"PMAIL", tree.path(pmail)}};
    }
    // A message that Pegasus Mail wrote as the desktop user.
    void write_message(const std::string& file, const std::string& subject) const {
        std::string text;
        for (const std::string& line : pegasus_header(subject))
            text += line + "\r\n";
        tree.write(gateway + "/" + file, text + "\r\nbody of " + subject + "\r\n");
        give(tree, gateway + "/" + file, desktop_user, 0660);
    }
    run_result pmtoka(const account& who, const char* umask_text = "007") const {
        return run_as(who, umask_text, pmtoka_path, {"JOHN", "John Smith"}, tree.path(run), env());
    }
    run_result katopm(const account& who, const char* umask_text = "007") const {
        return run_as(who, umask_text, katopm_path, {"JOHN"}, tree.path(run), env());
    }
    // The mailer's model, run by the mailer's account with the umask its unit sets.
    run_result model(const std::string& command, std::vector<std::string> rest = {}) const {
        std::vector<std::string> args = {command, tree.path(mailer_root)};
        args.insert(args.end(), rest.begin(), rest.end());
        args.insert(args.end(), lineage.begin(), lineage.end());
        return run_as(mailer_account, "007", model_path, args, tree.root, {});
    }
    std::string record(const std::string& name) const {
        return tree.read(mailer_root + "/model/" + name).value_or("");
    }
    std::vector<std::string> jobs() const {
        std::vector<std::string> found;
        for (const std::string& name : tree.list(queue))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wrk") == 0)
                found.push_back(name);
        return found;
    }
};

// A cron run (umask 022) of pmtoka as the service account, then the mailer's account numbering
// its own jobs and sending pmtoka's: the counter pmtoka wrote is still the mailer's to write.
class CronRun : public testing::TestWithParam<tree_style> {};

TEST_P(CronRun, TheMailerCanStillWriteTheCounterAndSendTheJobs) {
    if (std::string why = accounts_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    deployment d(GetParam());
    ASSERT_EQ(d.model("take-numbers", {"1"}).status, 0);
    const std::string counter = d.queue + "/sequence.seq";
    ASSERT_TRUE(d.tree.exists(counter));
    // The NOS mailer makes it 0600: the guide opens it to the group, as the service needs.
    give(d.tree, counter, mailer_account, 0660);

    d.write_message("MSG1.TXT", "from cron");
    run_result queued = d.pmtoka(service_account, "022");
    ASSERT_EQ(queued.status, 0) << queued.errors;
    ASSERT_EQ(d.jobs().size(), 1u);
    file_facts after = facts_of(d.tree.path(counter));
    EXPECT_EQ(after.owner, mailer_account.uid) << "the counter is still the mailer's";
    EXPECT_EQ(after.mode & 0660u, 0660u) << std::oct << after.mode;

    run_result numbered = d.model("take-numbers", {"1"});
    EXPECT_EQ(numbered.status, 0) << "the mailer's account could not number a job: " << numbered.output
                                  << numbered.errors;
    EXPECT_EQ(last_line(d.record("numbers")), "3") << "its number follows pmtoka's job 2";
    run_result scanned = d.model("scan");
    EXPECT_EQ(scanned.status, 0) << scanned.output << scanned.errors;
    EXPECT_EQ(d.record("events"), "") << "the job is readable to the mailer and sent";
    EXPECT_EQ(d.jobs().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Trees, CronRun, testing::Values(tree_style::lf, tree_style::nos),
                         testing::PrintToStringParamName());

// An administrator tries each gateway once as root in the service account's tree; the service
// account's next runs, and the mailer, must work as before: no file of root's in their way.
TEST(RootRun, ThenPmtokaAsTheServiceAccountAndTheMailerWork) {
    if (std::string why = accounts_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    deployment d(tree_style::lf);
    d.write_message("MSG1.TXT", "as root");
    run_result by_root = d.pmtoka(root_account, "022");
    ASSERT_EQ(by_root.status, 0) << by_root.errors;
    run_result numbered = d.model("take-numbers", {"1"});
    EXPECT_EQ(numbered.status, 0) << "the mailer cannot number after root's run: " << numbered.errors;
    d.write_message("MSG2.TXT", "as the service");
    run_result by_service = d.pmtoka(service_account);
    EXPECT_EQ(by_service.status, 0) << by_service.errors;
    EXPECT_EQ(d.tree.list(d.gateway), std::vector<std::string>{}) << "a message was left";
    run_result scanned = d.model("scan");
    EXPECT_EQ(scanned.status, 0) << scanned.output << scanned.errors;
    EXPECT_EQ(d.record("events"), "") << "the mailer reads and removes the jobs of both runs";
    EXPECT_EQ(d.tree.list(d.mailer_root + "/model/wire").size(), 2u);
    for (const std::string& name : d.tree.list(d.run))
        EXPECT_NE(facts_of(d.tree.path(d.run + "/" + name)).owner, 0u) << name << " is root's";
}

TEST(RootRun, ThenKatopmAsTheServiceAccountWorks) {
    if (std::string why = accounts_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    deployment d(tree_style::lf);
    d.tree.write(d.mailer_root + "/model/note", "Subject: a message\n\nhello\n");
    const std::vector<std::string> deliver_note = {"john", sender,
                                                   d.tree.path(d.mailer_root + "/model/note")};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(d.model("deliver", deliver_note).status, 0);
    run_result split_by_root = d.katopm(root_account, "022");
    ASSERT_EQ(split_by_root.status, 0) << split_by_root.errors;
    ASSERT_EQ(d.model("deliver", deliver_note).status, 0);
    run_result split_by_service = d.katopm(service_account);
    EXPECT_EQ(split_by_service.status, 0) << split_by_service.errors;
    EXPECT_FALSE(d.tree.exists(d.mail + "/john.txt")) << "the second mailbox was left";
    std::vector<std::string> new_mail = d.tree.list(d.pmail + "/JOHN");
    EXPECT_EQ(new_mail.size(), 3u) << testing::PrintToString(new_mail);
    // Every file of the Pegasus side stays the desktop user's to use: not root's.
    for (const std::string& name : d.tree.list(d.pmail)) {
        if (name == "JOHN")
            continue;
        file_facts facts = facts_of(d.tree.path(d.pmail + "/" + name));
        EXPECT_NE(facts.owner, 0u) << name << " is root's";
        EXPECT_EQ(facts.group, mail_group) << name;
    }
    for (const std::string& name : new_mail) {
        file_facts facts = facts_of(d.tree.path(d.pmail + "/JOHN/" + name));
        EXPECT_NE(facts.owner, 0u) << name << " is root's";
        EXPECT_EQ(facts.group, mail_group) << name;
        EXPECT_EQ(facts.mode & 0667u, 0660u) << name << " mode " << std::oct << facts.mode;
    }
    for (const std::string& name : d.tree.list(d.run))
        EXPECT_NE(facts_of(d.tree.path(d.run + "/" + name)).owner, 0u) << name << " is root's";
}

// A message still being written when pmtoka runs, by the writer's account and the runner's: with
// a lease (the file's owner, or root with CAP_LEASE) an open message is seen at once; without one
// (another account) it is seen by the settle time, a writer that goes on writing or pauses for
// less than that included. Either way it is left, the run ends 0, and a later run sends it whole.
enum class writer_state { writing, paused, closed };

struct lease_case {
    const char* name;
    const account* runner;
    bool lease_available;
    writer_state state;
};

void PrintTo(const lease_case& c, std::ostream* out) {
    *out << c.name;
}

constexpr int settle_seconds = 2;
const std::string first_half = "From: Fred Bloggs <fred@elsewhere.example>\r\nTo:           john@" + host +
                               "\r\nSubject: long\r\n\r\nthe first half\r\n";
const std::string last_line_text = "the end of the message";

// The desktop user writing `path` in the background: the first half at once, then as `state`
// says; the rest and the close once the test closes its end of `stop` (writing) or after a pause of
// half the settle time (paused). Reports on `ready` when the first half is on disk.
pid_t start_writer(const std::string& path, writer_state state, int stop[2], int ready[2]) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(stop[1]); // so that the test's close is seen
    close(ready[0]);
    int stop_fd = stop[0];
    int ready_fd = ready[1];
    gid_t groups[] = {mail_group};
    if (setgroups(1, groups) != 0 || setgid(desktop_user.gid) != 0 || setuid(desktop_user.uid) != 0)
        _exit(10);
    umask(007);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
    auto put = [&](const std::string& text) {
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(11);
    };
    if (fd < 0)
        _exit(12);
    put(first_half);
    if (write(ready_fd, "r", 1) != 1)
        _exit(13);
    if (state == writer_state::writing) {
        pollfd stopped{stop_fd, POLLIN, 0};
        while (poll(&stopped, 1, 100) == 0)
            put("more text\r\n");
    } else if (state == writer_state::paused) {
        usleep(settle_seconds * 500 * 1000);
    }
    put(last_line_text + "\r\n");
    _exit(close(fd) == 0 ? 0 : 14);
}

class StillBeingWritten : public testing::TestWithParam<lease_case> {};

TEST_P(StillBeingWritten, IsLeftWithStatus0AndSentWholeLater) {
    if (std::string why = accounts_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const lease_case& c = GetParam();
    deployment d(tree_style::lf);
    std::map<std::string, std::string> env = d.env();
    env["PMTOKA_SETTLE"] = std::to_string(settle_seconds);
    int stop[2], ready[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = start_writer(d.tree.path(d.gateway + "/LONG.TXT"), c.state, stop, ready);
    char signal_byte = 0;
    ASSERT_EQ(read(ready[0], &signal_byte, 1), 1) << "the writer did not start";
    if (c.state == writer_state::closed) {
        close(stop[1]);
        stop[1] = -1;
        int status = 0;
        waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    run_result first = run_as(*c.runner, "007", pmtoka_path, {"JOHN"}, d.tree.path(d.run), env);
    if (stop[1] >= 0) {
        close(stop[1]);
        int status = 0;
        waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << status;
    }
    close(stop[0]);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(first.status, 0) << first.errors;
    if (!c.lease_available) {
        EXPECT_NE(first.errors.find("lease"), std::string::npos) << "not said that leases are not available";
    }
    if (c.state != writer_state::closed) {
        EXPECT_TRUE(d.tree.exists(d.gateway + "/LONG.TXT")) << "sent while it was being written";
        EXPECT_EQ(d.jobs().size(), 0u) << "a job of the first part";
        // Once it has been quiet for the settle time, the next run sends it.
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_seconds * 1000 + 500));
        run_result later = run_as(*c.runner, "007", pmtoka_path, {"JOHN"}, d.tree.path(d.run), env);
        EXPECT_EQ(later.status, 0) << later.errors;
    }
    ASSERT_EQ(d.jobs().size(), 1u);
    std::string job = d.jobs().front();
    std::string text = d.tree.read(d.queue + "/" + job.substr(0, job.size() - 4) + ".txt").value_or("");
    EXPECT_NE(text.find("the first half\n"), std::string::npos) << text;
    EXPECT_NE(text.find(last_line_text + "\n"), std::string::npos) << "cut short: " << text;
    EXPECT_FALSE(d.tree.exists(d.gateway + "/LONG.TXT"));
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, StillBeingWritten,
    testing::Values(lease_case{"own_account_writing", &desktop_user, true, writer_state::writing},
                    lease_case{"own_account_paused", &desktop_user, true, writer_state::paused},
                    lease_case{"own_account_closed", &desktop_user, true, writer_state::closed},
                    lease_case{"root_writing", &root_account, true, writer_state::writing},
                    lease_case{"root_closed", &root_account, true, writer_state::closed},
                    lease_case{"service_account_writing", &service_account, false, writer_state::writing},
                    lease_case{"service_account_paused", &service_account, false, writer_state::paused},
                    lease_case{"service_account_closed", &service_account, false, writer_state::closed}),
    [](const testing::TestParamInfo<lease_case>& param_info) { return std::string(param_info.param.name); });

#endif

} // namespace
