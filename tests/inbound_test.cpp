// katopm end to end: the built program run in throwaway trees, every byte it leaves compared.
#include "platform/host.h"
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const std::string katopm_path = KATOPM_PATH;
const std::string pmtoka_path = PMTOKA_PATH;

const std::string mail_dir = "C/SPOOL/MAIL";
const std::string mailbox = "C/SPOOL/MAIL/JOHN.TXT";
// The mailbox once taken from the mailer (renamed aside under its lock), until it is delivered.
const std::string taken_file = "C/SPOOL/MAIL/john.tkn";
const std::string lock_file = "C/SPOOL/MAIL/john.lck"; // the mailer names it in lower case
const std::string pmail_dir = "C/PMAIL";
const std::string user_dir = "C/PMAIL/JOHN";
const std::string counter_file = "C/PMAIL/SEQUENCE.SEQ";
const std::string run_log = "katopm.log";

using environment = std::map<std::string, std::string>;

environment inbound_env() {
    return {{"KA9Q", "C/SPOOL/MQUEUE"}, {"PMAIL", "C/PMAIL"}};
}

// The first two run-log lines of a run for JOHN that gets as far as the mailbox.
const std::string run_head = crlf("Processing user JOHN\nkatopm: About to open C/SPOOL/MAIL/JOHN.TXT\n");

const std::string three_messages = "From a\nx\nFrom b\ny\nFrom c\nz\n";
const std::vector<std::string> three_delivered = {crlf("From a\nx\n"), crlf("From b\ny\n"),
                                                  crlf("From c\nz\n")};

// The spool tree's MAIL directory with John's mailbox, and his Pegasus Mail directory.
void make_tree(const tree_fixture& tree, const std::string& mailbox_bytes) {
    tree.make_dir(user_dir);
    tree.write(mailbox, mailbox_bytes);
}

run_result run_katopm(const tree_fixture& tree, const std::vector<std::string>& args = {"JOHN"},
                      const environment& env = inbound_env()) {
    run_result result = run_program(katopm_path, args, tree.root, env);
    EXPECT_EQ(result.output, "")
        << "console texts go to the window or standard error, never to standard output";
    return result;
}

// katopm JOHN under the fault layer with one planned host fault ("K", "K:eio", "K:short", ...;
// "-" for none).
run_result run_with_fault(const tree_fixture& tree, const std::string& plan,
                          const environment& env = inbound_env()) {
    return run_under_test("katopm", plan, {"JOHN"}, tree.root, env);
}

// katopm JOHN with pauses that return at once (their length is counted in `paused_ms`).
run_result run_impatient(const tree_fixture& tree) {
    environment env = inbound_env();
    env["GATEWAY_INSTANT_PAUSE"] = "1";
    run_result result = run_with_fault(tree, "-", env);
    EXPECT_EQ(result.output, "");
    return result;
}

// How many host operations a clean run of katopm JOHN makes in a tree set up by `make`.
long count_host_ops(const std::string& mailbox_bytes) {
    tree_fixture tree;
    make_tree(tree, mailbox_bytes);
    run_result clean = run_with_fault(tree, "-");
    EXPECT_EQ(clean.status, 0);
    return clean.operations;
}

// Every entry of a directory with its bytes, hidden ones included, so that leftovers show.
std::map<std::string, std::string> contents_of(const tree_fixture& tree, const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : tree.list(dir))
        files[name] = tree.read(dir + "/" + name).value_or("<unreadable>");
    return files;
}

// The expected contents of a directory that katopm has delivered into: `files`, and the lock file
// it leaves where the host locks a file in the directory (empty: it is no mail).
std::map<std::string, std::string> with_lock_file(std::map<std::string, std::string> files) {
    if (!directory_lock_name.empty())
        files[directory_lock_name] = "";
    return files;
}

// The expected contents of a directory of new-mail files: messages[i] as (first + i).CNM.
std::map<std::string, std::string> numbered_files(const std::vector<std::string>& messages, int first = 1) {
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < messages.size(); ++i)
        files[std::to_string(first + static_cast<int>(i)) + ".CNM"] = messages[i];
    return with_lock_file(files);
}

// The new-mail files of a directory in number order, whatever their numbers; any other entry
// (a temporary left behind, say) fails the test.
std::vector<std::string> delivered(const tree_fixture& tree, const std::string& dir = user_dir) {
    std::map<long, std::string> by_number;
    for (const std::string& name : tree.list(dir)) {
        if (name == ".katopm.progress" || name == directory_lock_name)
            continue; // the split's own record of how far it came, the directory's lock
        char* end = nullptr;
        long number = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || (std::string(end) != ".CNM" && std::string(end) != ".cnm")) {
            ADD_FAILURE() << "unexpected entry " << name << " in " << dir;
            continue;
        }
        by_number[number] = tree.read(dir + "/" + name).value_or("<unreadable>");
    }
    std::vector<std::string> messages;
    for (const auto& [number, bytes] : by_number)
        messages.push_back(bytes);
    return messages;
}

// Every file and directory under the tree with its bytes, the run log left out.
std::map<std::string, std::string> snapshot(const tree_fixture& tree) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.root)) {
        std::string relative = std::filesystem::relative(entry.path(), tree.root).string();
        if (relative == run_log)
            continue;
        entries[relative] =
            entry.is_directory() ? "<directory>" : tree.read(relative).value_or("<unreadable>");
    }
    return entries;
}

// The tree after a run that was to touch nothing, as it was `before`: where the host locks a file
// in John's directory the run may have made that (it is no mail, and stays).
std::map<std::string, std::string> snapshot_after(const tree_fixture& tree,
                                                  const std::map<std::string, std::string>& before) {
    std::map<std::string, std::string> after = snapshot(tree);
    std::string lock = std::filesystem::path(user_dir + "/" + directory_lock_name).make_preferred().string();
    if (!directory_lock_name.empty() && before.count(lock) == 0 && after.count(lock) != 0 &&
        after[lock].empty())
        after.erase(lock);
    return after;
}

// A message of exactly `size` bytes (at least 10) in CR LF lines, beginning with "From <sender>".
std::string filler_message(const std::string& sender, std::size_t size) {
    std::string message = "From " + sender + "\r\n";
    while (size - message.size() > 82)
        message += std::string(78, 'x') + "\r\n";
    return message + std::string(size - message.size() - 2, 'x') + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// The split: what each mailbox becomes.

struct split_case {
    const char* name;
    std::string mailbox;
    std::vector<std::string> messages; // the new-mail files 1.CNM, 2.CNM, ... in order
    std::string logged;                // the run log after the run's first two lines
};

std::vector<split_case> split_cases() {
    const std::string x84(84, 'x');
    const std::string x85(85, 'x');
    const std::string y95(95, 'y');
    std::vector<split_case> cases = {
        {"empty mailbox", "", {""}, ""},
        {"a Ctrl-Z as the first byte",
         "\x1a"
         "From a\nbody\n",
         {""},
         ""},
        {"no From line: one file", "Subject: hi\n\nbody\n", {crlf("Subject: hi\n\nbody\n")}, ""},
        {"lines before the first From line head the first file",
         "junk\nmore\nFrom a\nbody\nFrom b\nbody b\n",
         {crlf("junk\nmore\nFrom a\nbody\n"), crlf("From b\nbody b\n")},
         crlf("From a\nFrom b\n")},
        {"only From and a space at the start of a piece split",
         "From a\nFrom: x\nfrom y\n From z\n>From w\nFROM v\nFrom\nFrom \nbody\n",
         {crlf("From a\nFrom: x\nfrom y\n From z\n>From w\nFROM v\nFrom\n"), crlf("From \nbody\n")},
         crlf("From a\nFrom \n")},
        {"a From after 84 characters lies inside the first piece",
         "From a\n" + x84 + "From b\n",
         {crlf("From a\n" + x84 + "From b\n")},
         crlf("From a\n")},
        // The mailer quotes "From " at line starts only: the rest of a long line is data.
        {"From at a piece boundary inside a long line is data",
         "From a\n" + x85 + "From b\nbody\n",
         {crlf("From a\n" + x85 + "From b\nbody\n")},
         crlf("From a\n")},
        {"From at the second piece boundary of a long line is data",
         "From a\n" + x85 + x85 + "From b\n",
         {crlf("From a\n" + x85 + x85 + "From b\n")},
         crlf("From a\n")},
        {"a From line longer than 84 characters is logged as its first piece only",
         "From " + y95 + "\nbody\nFrom b\n",
         {crlf("From " + y95 + "\nbody\n"), "From b\r\n"},
         "From " + std::string(80, 'y') + "From b\r\n"},
        {"the last line without a line feed is copied without one",
         "From a\nlast",
         {"From a\r\nlast"},
         crlf("From a\n")},
        {"a last From piece without a line feed",
         "From a\nx\nFrom ",
         {"From a\r\nx\r\n", "From "},
         "From a\r\nFrom "},
        {"CR LF and bare line feeds come out as CR LF, lone CRs are dropped",
         "From a\r\nx\ny\r\nz\rw\n",
         {"From a\r\nx\r\ny\r\nzw\r\n"},
         crlf("From a\n")},
        {"a Ctrl-Z ends the data",
         "From a\nx\nFrom b\nab\x1a"
         "cd\nFrom c\n",
         {"From a\r\nx\r\n", "From b\r\nab"},
         crlf("From a\nFrom b\n")},
        {"NUL bytes are copied like any other",
         std::string("From a\nx\0y\n", 12),
         {std::string("From a\r\nx\0y\r\n", 14)},
         crlf("From a\n")},
    };
    // Across the reads of a large mailbox: a CR LF split at the 64 KiB mark, a "From " split at
    // the 128 KiB mark.
    std::string first = filler_message("a", 65537);
    std::string second = filler_message("b", 131070 - 65537);
    std::string third = filler_message("c", 1000);
    cases.push_back({"a mailbox larger than the read-ahead",
                     first + second + third,
                     {first, second, third},
                     crlf("From a\nFrom b\nFrom c\n")});
    return cases;
}

TEST(KatopmSplit, EachMailboxBecomesItsNewMailFilesByteForByte) {
    for (const split_case& c : split_cases()) {
        SCOPED_TRACE(c.name);
        tree_fixture tree;
        make_tree(tree, c.mailbox);
        run_result result = run_katopm(tree);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(contents_of(tree, user_dir), numbered_files(c.messages));
        EXPECT_EQ(tree.read(counter_file), std::to_string(c.messages.size() + 1));
        EXPECT_EQ(tree.read(run_log), run_head + c.logged);
        EXPECT_TRUE(tree.list(mail_dir).empty()) << "the mailbox is deleted and no lock is left";
    }
}

// What the mailer's text stream makes of a mailbox, as the client must get it: carriage returns
// dropped, the data ended at the first Ctrl-Z, a new file at every line that begins with "From "
// (lines before the first such line head the first file), and the first piece (at most 85
// bytes, up to its line feed) of each such line in the run log.
split_case split_by_model(const std::string& mailbox_bytes) {
    std::string text;
    for (char c : mailbox_bytes) {
        if (c == '\x1a')
            break;
        if (c != '\r')
            text += c;
    }
    split_case model{"", mailbox_bytes, {}, ""};
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, 5, "From ") == 0) {
            starts.push_back(at);
            std::size_t end = text.find('\n', at);
            model.logged += crlf(text.substr(
                at, std::min<std::size_t>(85, end == std::string::npos ? std::string::npos : end + 1 - at)));
        }
        std::size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // The first "From " line begins no file of its own: what comes before it is in the first.
    std::vector<std::size_t> files = {0};
    for (std::size_t i = 1; i < starts.size(); ++i)
        files.push_back(starts[i]);
    for (std::size_t i = 0; i < files.size(); ++i)
        model.messages.push_back(
            crlf(text.substr(files[i], i + 1 < files.size() ? files[i + 1] - files[i] : std::string::npos)));
    return model;
}

// Random mailboxes of some hundred kilobytes, with every kind of line that the reading side must
// tell apart wherever its reads happen to end: "From " lines, "From " behind carriage returns or
// with one inside it, long lines with "From " inside, CR LF and bare line feeds, lone carriage
// returns, messages larger than what a run holds, a Ctrl-Z near the end. One worker and four:
// the files, the counter and the run log are what the mailer's text stream makes of them.
TEST(KatopmSplit, LargeMailboxesSplitAsTheMailersTextStreamReadsThem) {
    const std::vector<std::string> kinds = {"From a@b Mon Dec 21\n",
                                            "From x\r\n",
                                            "\r\rFrom cr before\n",
                                            "Fr\rom cr inside\n",
                                            "From\r \n",
                                            "From: not a separator\n",
                                            ">From quoted\n",
                                            "body text\n",
                                            "body text\r\n",
                                            "lone\rcarriage return\n",
                                            "\r\n",
                                            "\n",
                                            "F\n",
                                            "Fro",
                                            std::string(85, 'x') + "From inside\n",
                                            std::string(170, 'y') + "\n",
                                            std::string(84, 'z') + "From after 84\n"};
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        std::string bytes;
        while (bytes.size() < 400 * 1024) {
            std::size_t pick = random() % (kinds.size() + 1);
            if (pick < kinds.size())
                bytes += kinds[pick];
            else if (random() % 40 == 0)
                bytes += std::string(140 * 1024 + random() % 4096, 'L') + "\n"; // held no more
            else
                bytes += std::string(random() % 300, 'w') + (random() % 2 ? "\r\n" : "\n");
        }
        if (seed % 2 == 0)
            bytes += "From end\ntail\x1a"
                     "From after the end\n";
        split_case model = split_by_model(bytes);
        for (const char* workers : {"1", "4"}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", workers " + workers);
            tree_fixture tree;
            make_tree(tree, bytes);
            environment env = inbound_env();
            env["GATEWAY_WORKERS"] = workers;
            run_result result = run_katopm(tree, {"JOHN"}, env);
            EXPECT_EQ(result.status, 0) << result.errors;
            EXPECT_EQ(contents_of(tree, user_dir) == numbered_files(model.messages), true)
                << contents_of(tree, user_dir).size() << " files, " << model.messages.size() << " wanted";
            EXPECT_EQ(tree.read(counter_file), std::to_string(model.messages.size() + 1));
            EXPECT_EQ(tree.read(run_log) == run_head + model.logged, true);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The counter.

struct counter_case {
    const char* name;
    const char* counter; // nullptr: no counter file
    std::vector<std::string> names;
    std::string after;
};

TEST(KatopmCounter, NumbersTheFilesFromTheCounterFile) {
    const counter_case cases[] = {
        {"missing", nullptr, {"1.CNM", "2.CNM"}, "3"},
        {"41", "41", {"41.CNM", "42.CNM"}, "43"},
        {"leading zeros", "0007", {"7.CNM", "8.CNM"}, "9"},
        {"with a line end", "7\r\n", {"7.CNM", "8.CNM"}, "9"},
        {"white space and text around the number", "  12 junk", {"12.CNM", "13.CNM"}, "14"},
        {"empty", "", {"0.CNM", "1.CNM"}, "2"},
        {"16-bit wrap", "32767", {"32767.CNM", "-32768.CNM"}, "-32767"},
        {"negative", "-1", {"-1.CNM", "0.CNM"}, "1"},
    };
    for (const counter_case& c : cases) {
        SCOPED_TRACE(c.name);
        tree_fixture tree;
        make_tree(tree, "From a\nx\nFrom b\ny\n");
        if (c.counter != nullptr)
            tree.write(counter_file, c.counter);
        EXPECT_EQ(run_katopm(tree).status, 0);
        std::map<std::string, std::string> expected = {{c.names[0], crlf("From a\nx\n")},
                                                       {c.names[1], crlf("From b\ny\n")}};
        EXPECT_EQ(contents_of(tree, user_dir), with_lock_file(expected));
        EXPECT_EQ(tree.read(counter_file), c.after);
    }
}

TEST(KatopmCounter, OutboundAndInboundCountIndependently) {
    tree_fixture tree;
    make_tree(tree, "From a\nx\n");
    tree.write("C/autoexec.net", "hostname pc1\n");
    tree.write("C/SPOOL/MQUEUE/sequence.seq", "5");
    tree.write("C/GW/MSG1.TXT", "To:           bob@example.com\nSubject: hi\n\nhello\n");
    tree.write(counter_file, "41");

    run_result outbound =
        run_program(pmtoka_path, {"JOHN"}, tree.root, {{"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "C/GW"}});
    ASSERT_EQ(outbound.status, 0) << outbound.output;
    EXPECT_EQ(run_katopm(tree).status, 0);

    EXPECT_EQ(tree.read("C/SPOOL/MQUEUE/sequence.seq"), "6\n");
    EXPECT_TRUE(tree.exists("C/SPOOL/MQUEUE/6.txt") && tree.exists("C/SPOOL/MQUEUE/6.wrk"));
    EXPECT_EQ(tree.read(counter_file), "42");
    EXPECT_EQ(contents_of(tree, user_dir), numbered_files({crlf("From a\nx\n")}, 41));
}

// Unread mail is never overwritten: existing numbers, in any case, are skipped.
TEST(KatopmCounter, SkipsNumbersWhoseNewMailFileExists) {
    tree_fixture tree;
    make_tree(tree, three_messages);
    tree.write(counter_file, "2");
    tree.write(user_dir + "/2.CNM", "unread two");
    tree.write(user_dir + "/3.cnm", "unread three");
    EXPECT_EQ(run_katopm(tree).status, 0);
    std::map<std::string, std::string> expected = {{"2.CNM", "unread two"},
                                                   {"3.cnm", "unread three"},
                                                   {"4.CNM", three_delivered[0]},
                                                   {"5.CNM", three_delivered[1]},
                                                   {"6.CNM", three_delivered[2]}};
    EXPECT_EQ(contents_of(tree, user_dir), with_lock_file(expected));
    EXPECT_EQ(tree.read(counter_file), "7");
}

// ---------------------------------------------------------------------------------------------
// Statuses and their run-log bytes.

TEST(KatopmStatus, RefusedUserNamesEndWith15AndTouchNothing) {
    const std::vector<std::vector<std::string>> arguments = {
        {}, {""}, {"ABCDEFGHI"}, {"."}, {".."}, {"a/b"}, {"a\\b"}, {"a\tb"}, {"a\x7f"},
    };
    for (const std::vector<std::string>& args : arguments) {
        SCOPED_TRACE(args.empty() ? "no argument" : "user name '" + args[0] + "'");
        tree_fixture tree;
        make_tree(tree, three_messages);
        auto before = snapshot(tree);
        EXPECT_EQ(run_katopm(tree, args).status, 15);
        EXPECT_FALSE(tree.exists(run_log)) << "the run log is neither created nor changed";
        EXPECT_EQ(snapshot(tree), before);
    }
}

TEST(KatopmStatus, EightCharactersAreAUserName) {
    tree_fixture tree;
    tree.make_dir(mail_dir);
    tree.make_dir(pmail_dir + "/ABCDEFGH");
    tree.write(mail_dir + "/ABCDEFGH.TXT", "From a\n");
    EXPECT_EQ(run_katopm(tree, {"ABCDEFGH"}).status, 0);
    EXPECT_EQ(contents_of(tree, pmail_dir + "/ABCDEFGH"), numbered_files({"From a\r\n"}));
}

struct environment_case {
    const char* name;
    environment env;
    std::string logged; // after "Processing user JOHN\r\n"
};

TEST(KatopmStatus, MissingSpoolTreeOrPegasusDirectoryEndsWith16) {
    const std::string no_spool = "katopm: Unable to find SPOOL tree.";
    const std::string no_pmail = crlf("katopm: Unable to find Pegasus Mail directory, PMAIL not set.\n");
    const environment_case cases[] = {
        {"KA9Q unset", {{"PMAIL", "C/PMAIL"}}, no_spool},
        {"KA9Q empty", {{"KA9Q", ""}, {"PMAIL", "C/PMAIL"}}, no_spool},
        {"KA9Q without a separator", {{"KA9Q", "SPOOL"}, {"PMAIL", "C/PMAIL"}}, no_spool},
        {"PMAIL unset", {{"KA9Q", "C/SPOOL/MQUEUE"}}, no_pmail},
        {"PMAIL empty", {{"KA9Q", "C/SPOOL/MQUEUE"}, {"PMAIL", ""}}, no_pmail},
    };
    for (const environment_case& c : cases) {
        SCOPED_TRACE(c.name);
        tree_fixture tree;
        make_tree(tree, three_messages);
        auto before = snapshot(tree);
        EXPECT_EQ(run_katopm(tree, {"JOHN"}, c.env).status, 16);
        EXPECT_EQ(tree.read(run_log), "Processing user JOHN\r\n" + c.logged);
        EXPECT_EQ(snapshot(tree), before);
    }
}

// The SPOOL text has no line end: the next run's first line goes on on the same line.
TEST(KatopmStatus, NextRunContinuesTheSpoolLine) {
    tree_fixture tree;
    make_tree(tree, "From a\n");
    EXPECT_EQ(run_katopm(tree, {"JOHN"}, {{"PMAIL", "C/PMAIL"}}).status, 16);
    EXPECT_EQ(run_katopm(tree).status, 0);
    EXPECT_EQ(tree.read(run_log),
              "Processing user JOHN\r\nkatopm: Unable to find SPOOL tree." + run_head + "From a\r\n");
}

// No mailbox is an idle run (17); a mailbox that is there and cannot be read, or no MAIL directory
// at all (a mistyped KA9Q), needs attention and ends otherwise.
TEST(KatopmStatus, MailboxThatCannotBeOpenedTouchesNothing) {
    struct mailbox_case {
        const char* name;
        void (*prepare)(const tree_fixture&);
        int status;
        std::string text;
    };
    const mailbox_case cases[] = {
        {"mailbox missing", [](const tree_fixture& tree) { tree.make_dir(mail_dir); }, 17,
         "katopm: File C/SPOOL/MAIL/JOHN.TXT not found, nothing to process"},
        {"mailbox is a directory", [](const tree_fixture& tree) { tree.make_dir(mailbox); }, 20,
         "katopm: Unable to open mailbox C/SPOOL/MAIL/JOHN.TXT"},
        {"no MAIL directory", [](const tree_fixture& tree) { tree.make_dir("C/SPOOL"); }, 16,
         "katopm: Unable to find mail directory C/SPOOL/MAIL/"},
    };
    for (const mailbox_case& c : cases) {
        SCOPED_TRACE(c.name);
        tree_fixture tree;
        tree.make_dir(user_dir);
        tree.write(user_dir + "/1.CNM", "unread");
        c.prepare(tree);
        auto before = snapshot(tree);
        EXPECT_EQ(run_katopm(tree).status, c.status);
        EXPECT_EQ(tree.read(run_log), run_head + crlf(c.text + "\n"));
        EXPECT_EQ(snapshot_after(tree, before), before)
            << "no counter file, no lock, the Pegasus Mail directory untouched";
    }
}

TEST(KatopmStatus, MissingUserDirectoryEndsWith20BeforeAnyLineIsRead) {
    struct user_dir_case {
        const char* counter; // nullptr: no counter file
        std::string logged;
        std::string counter_after;
    };
    const user_dir_case cases[] = {
        {nullptr, "Unable to open C/PMAIL/JOHN" + host_separator + "1.CNM\r\n\r", ""},
        {"41", "Unable to open C/PMAIL/JOHN" + host_separator + "41.CNM\r\n\r", "41"},
    };
    for (const user_dir_case& c : cases) {
        SCOPED_TRACE(c.counter == nullptr ? "no counter file" : c.counter);
        tree_fixture tree;
        tree.write(mailbox, three_messages);
        tree.make_dir(pmail_dir);
        if (c.counter != nullptr)
            tree.write(counter_file, c.counter);
        EXPECT_EQ(run_katopm(tree).status, 20);
        EXPECT_EQ(tree.read(run_log), run_head + c.logged) << "no From line logged: nothing was read";
        EXPECT_EQ(contents_of(tree, mail_dir),
                  (std::map<std::string, std::string>{{"JOHN.TXT", three_messages}}));
        EXPECT_EQ(tree.read(counter_file), c.counter_after);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures. Every single failing operation is swept in tests/fault_sweep_test.cpp; here, a real
// full disk and an undeletable mailbox.

#ifndef _WIN32 // mounts and user ids
// A real full disk: John's directory is a tmpfs too small for his mailbox. What was delivered stays
// delivered (the client may have read it); the rest waits in the mailbox, and the next run with
// room delivers just that.
TEST(KatopmFailures, FullDiskKeepsWhatWasDeliveredAndTheNextRunGoesOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    tree_fixture tree;
    std::vector<std::string> messages;
    std::string bytes;
    for (int i = 1; i <= 6; ++i) {
        messages.push_back(filler_message("m" + std::to_string(i), 20000));
        bytes += messages.back();
    }
    make_tree(tree, bytes);
    struct mounted_tmpfs {
        std::string path;
        bool mounted = false;
        ~mounted_tmpfs() {
            if (mounted)
                umount2(path.c_str(), MNT_DETACH);
        }
        bool unmount() {
            mounted = mounted && umount2(path.c_str(), 0) != 0;
            return !mounted;
        }
    } disk{tree.path(user_dir)};
    if (mount("tmpfs", disk.path.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    disk.mounted = true;

    // The disk is meant to fill at a known message: one worker writes the files in their order
    // (several fill it at whichever of their files comes last, and keep only what stands before).
    environment one_worker = inbound_env();
    one_worker["GATEWAY_WORKERS"] = "1";
    EXPECT_EQ(run_katopm(tree, {"JOHN"}, one_worker).status, 20);
    std::vector<std::string> first = delivered(tree);
    ASSERT_GT(first.size(), 0u) << "the disk was meant to take some of the mail";
    ASSERT_LT(first.size(), messages.size()) << "the disk was meant to fill up";
    EXPECT_EQ(first, std::vector<std::string>(messages.begin(), messages.begin() + long(first.size())));
    EXPECT_EQ(tree.read(taken_file), bytes) << "the rest waits in the taken mailbox";
    EXPECT_FALSE(tree.exists(mailbox));
    EXPECT_FALSE(tree.exists(lock_file));
    std::string log = tree.read(run_log).value_or("");
    EXPECT_EQ(log.rfind(run_head + "From m1\r\nFrom m2\r\nFrom m3\r\n", 0), 0u) << log;
    EXPECT_NE(log.find("Unable to write C/PMAIL/JOHN/"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 3), "\r\n\r") << log;

    // With room again, the next run delivers the rest, each message once.
    for (const auto& [name, text] : contents_of(tree, user_dir))
        if (name[0] != '.')
            std::filesystem::remove(tree.path(user_dir + "/" + name)); // the client reads its mail
    ASSERT_EQ(mount("tmpfs", disk.path.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0) << "more room";
    EXPECT_EQ(run_katopm(tree).status, 0);
    std::vector<std::string> rest = delivered(tree);
    EXPECT_EQ(first.size() + rest.size(), messages.size()) << tree.read(run_log).value_or("");
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_TRUE(first == messages);
}
#endif

// ---------------------------------------------------------------------------------------------
// A mailbox that cannot be deleted after delivery.

#ifndef _WIN32 // a directory that may not be changed is a mode
// A mailbox whose directory cannot be changed could not be deleted after its split, and every
// later run would deliver it again: nothing is delivered.
TEST(KatopmUndeletableMailbox, ReadOnlyMailDirectoryIsRefusedAtTheStart) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write a read-only directory";
    tree_fixture tree;
    make_tree(tree, three_messages);
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0555), 0);
    EXPECT_EQ(run_katopm(tree).status, 20);
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0755), 0);
    EXPECT_EQ(contents_of(tree, user_dir), (std::map<std::string, std::string>{}));
    EXPECT_EQ(contents_of(tree, mail_dir),
              (std::map<std::string, std::string>{{"JOHN.TXT", three_messages}}));
    EXPECT_EQ(tree.read(run_log),
              run_head +
                  crlf("katopm: Unable to delete mail from C/SPOOL/MAIL/ (no permission to change it), "
                       "nothing delivered\n"));
}
#endif

// A delete that fails all the same (an I/O error): the mail stays delivered, and the record says
// so: the next run delivers nothing of the taken mailbox again, deletes it, and then takes the new
// mailbox that the mailer made meanwhile.
TEST(KatopmUndeletableMailbox, FailedDeleteKeepsTheRecordOfWhatWasDelivered) {
    long ops = count_host_ops(three_messages);
    // The delete comes near the end of the run: find it from there.
    for (long at = ops; at > 0; --at) {
        tree_fixture tree;
        make_tree(tree, three_messages);
        if (run_with_fault(tree, std::to_string(at)).status != 21 || !tree.exists(taken_file))
            continue; // a later step failed (the record's removal, say)
        EXPECT_EQ(delivered(tree), three_delivered);
        EXPECT_EQ(tree.read(taken_file), three_messages);
        EXPECT_EQ(tree.read(counter_file), "4");
        EXPECT_EQ(tree.read(run_log),
                  run_head + crlf("From a\nFrom b\nFrom c\nkatopm: Unable to delete C/SPOOL/MAIL/john.tkn: "
                                  "Input/output error, its mail is delivered and stays recorded\n"));
        EXPECT_FALSE(tree.exists(lock_file));
        tree.write(mailbox, "From d\nw\n"); // the mailer makes a new mailbox
        EXPECT_EQ(run_katopm(tree).status, 0);
        std::vector<std::string> all = three_delivered;
        all.push_back(crlf("From d\nw\n"));
        EXPECT_EQ(delivered(tree), all);
        EXPECT_TRUE(tree.list(mail_dir).empty());
        return;
    }
    FAIL() << "no failing operation made the mailbox undeletable";
}

#ifdef _WIN32 // the read-only attribute
// Windows removes no file that has the read-only attribute, where POSIX asks only the directory:
// a mailbox that has it is delivered and deleted all the same.
TEST(KatopmUndeletableMailbox, MailboxWithTheReadOnlyAttributeIsDeliveredAndDeleted) {
    tree_fixture tree;
    make_tree(tree, three_messages);
    ASSERT_TRUE(
        SetFileAttributesW(std::filesystem::path(tree.path(mailbox)).c_str(), FILE_ATTRIBUTE_READONLY));
    run_result result = run_katopm(tree);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(contents_of(tree, user_dir), numbered_files(three_delivered));
    EXPECT_TRUE(tree.list(mail_dir).empty());
}
#endif

// ---------------------------------------------------------------------------------------------
// The mailer's mailbox lock.

std::string our_lock(long pid) {
    return "katopm " + std::to_string(pid) + "\n";
}

TEST(KatopmLock, StaleLockOfADeadRunIsRemoved) {
    tree_fixture tree;
    make_tree(tree, three_messages);
    tree.write(lock_file, our_lock(ended_process()));
    EXPECT_EQ(run_katopm(tree).status, 0);
    EXPECT_EQ(contents_of(tree, user_dir), numbered_files(three_delivered));
    EXPECT_TRUE(tree.list(mail_dir).empty());
    EXPECT_EQ(tree.read(run_log), run_head + crlf("From a\nFrom b\nFrom c\n"));
}

// Two runs started together after a crash find the same stale lock: only one of them may clear it
// and hold the mailbox, or both would deliver it.
TEST(KatopmLock, TwoRunsNeverBothTakeAStaleLock) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tree_fixture tree;
        make_tree(tree, three_messages);
        tree.write(lock_file, our_lock(ended_process()));
        int status[2] = {-1, -1};
        std::vector<std::thread> runs;
        for (int i = 0; i < 2; ++i)
            runs.emplace_back([&tree, &status, i] { status[i] = run_katopm(tree).status; });
        for (std::thread& run : runs)
            run.join();
        std::multiset<int> statuses{status[0], status[1]};
        EXPECT_EQ(statuses, (std::multiset<int>{0, 17})) << "one delivers, the other finds the mailbox gone";
        EXPECT_EQ(contents_of(tree, user_dir), numbered_files(three_delivered));
    }
}

TEST(KatopmLock, LockHeldByAnotherProgramEndsWith22AfterWaiting) {
    struct lock_case {
        const char* name;
        std::string file;
        std::string content;
    };
    const lock_case cases[] = {
        {"the mailer's empty lock", lock_file, ""},
        {"a DOS-build mailer's lock in upper case", "C/SPOOL/MAIL/JOHN.LCK", ""},
        {"a running katopm's lock", lock_file, our_lock(the_host().process_id())},
        // Only a lock that says it is ours is ever cleared as stale.
        {"another program's lock naming a dead process", lock_file, std::to_string(ended_process()) + "\n"},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.name);
        tree_fixture tree;
        make_tree(tree, three_messages);
        tree.write(c.file, c.content);
        auto before = snapshot(tree);
        run_result result = run_impatient(tree);
        EXPECT_EQ(result.status, 22);
        EXPECT_GE(result.paused_ms, 2000) << "the lock is waited for";
        EXPECT_EQ(tree.read(run_log),
                  run_head + crlf("katopm: Mailbox locked by C/SPOOL/MAIL/john.lck, try again later\n"));
        EXPECT_EQ(snapshot_after(tree, before), before) << "nothing touched, the lock left as it was";
    }
}

// Another run of ours at work on the same user's mail holds his directory: the run waits for it,
// then ends with 22 before it takes anything.
TEST(KatopmLock, UserDirectoryHeldByAnotherRunEndsWith22AfterWaiting) {
    tree_fixture tree;
    make_tree(tree, three_messages);
    open_directory dir;
    ASSERT_TRUE(the_host().open_dir(tree.path(user_dir), dir));
    host_file held;
    ASSERT_TRUE(the_host().lock_directory(dir, held, lock_wait::no));
    auto before = snapshot(tree);
    run_result result = run_impatient(tree);
    EXPECT_EQ(result.status, 22);
    EXPECT_GE(result.paused_ms, 4900) << "the other run is waited for";
    EXPECT_EQ(tree.read(run_log), run_head + crlf("katopm: C/PMAIL/JOHN" + host_separator +
                                                  " is in use by another katopm run, try again later\n"));
    EXPECT_EQ(snapshot(tree), before);
    close_file(held);
    EXPECT_EQ(run_katopm(tree).status, 0);
    EXPECT_EQ(contents_of(tree, user_dir), numbered_files(three_delivered));
}

#ifndef _WIN32 // a directory that can be searched but not listed, or not changed, is a mode
// A MAIL directory that may be written but not read or listed: the lock is still made by its name,
// and one that is there is still seen.
TEST(KatopmLock, LockIsTakenWhereTheMailDirectoryCannotBeListed) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    tree_fixture tree;
    make_tree(tree, three_messages);
    tree.write(lock_file, "");
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0333), 0);
    EXPECT_EQ(run_katopm(tree).status, 22);
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0755), 0);
    EXPECT_TRUE(tree.list(user_dir).empty());
    std::filesystem::remove(tree.path(lock_file));
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0333), 0);
    EXPECT_EQ(run_katopm(tree).status, 0);
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0755), 0);
    EXPECT_EQ(contents_of(tree, user_dir), numbered_files(three_delivered));
    EXPECT_TRUE(tree.list(mail_dir).empty());
}

// The mailbox in such a directory is found by its usual spellings: the mailer's lower-case
// john.txt for the user JOHN too.
TEST(KatopmLock, LowerCaseMailboxIsFoundWhereTheMailDirectoryCannotBeListed) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    tree_fixture tree;
    tree.make_dir(user_dir);
    tree.write(mail_dir + "/john.txt", three_messages);
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0333), 0);
    run_result result = run_katopm(tree);
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0755), 0);
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(contents_of(tree, user_dir), numbered_files(three_delivered));
    EXPECT_TRUE(tree.list(mail_dir).empty());
}

// A stale lock in a MAIL directory we may not write cannot be removed: it is waited for like any
// other lock, not retried for ever.
TEST(KatopmLock, StaleLockThatCannotBeRemovedEndsWith22) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write a read-only directory";
    tree_fixture tree;
    make_tree(tree, three_messages);
    tree.write(lock_file, our_lock(ended_process()));
    ASSERT_EQ(chmod(tree.path(mail_dir).c_str(), 0555), 0);
    auto before = snapshot(tree);
    EXPECT_EQ(run_impatient(tree).status, 22);
    EXPECT_EQ(snapshot(tree), before);
}
#endif

// ---------------------------------------------------------------------------------------------
// A Unix-style lower-case tree.

TEST(KatopmLowerCaseTree, FindsTheMailboxAndWritesLowerCaseNames) {
    tree_fixture tree;
    tree.make_dir("c/pmail/john");
    tree.write("c/spool/mail/john.txt", "From a\nx\nFrom b\ny\n");
    run_result result =
        run_katopm(tree, {"john", "ignored"}, {{"KA9Q", "c/spool/mqueue"}, {"PMAIL", "c/pmail"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(contents_of(tree, "c/pmail/john"),
              with_lock_file({{"1.cnm", crlf("From a\nx\n")}, {"2.cnm", crlf("From b\ny\n")}}));
    EXPECT_EQ(tree.read("c/pmail/sequence.seq"), "3");
    EXPECT_TRUE(tree.list("c/spool/mail").empty());
    EXPECT_EQ(tree.read(run_log),
              crlf("Processing user john\nkatopm: About to open c/spool/MAIL/john.TXT\nFrom a\nFrom b\n"));
}

} // namespace
