// The operator's view of a set-up: `--check` on a good set-up and on each broken one (the status
// the run would end with, and a tree left exactly as it was), the units' use of it, and the
// reasons that the start-up failures give on standard error and in the system log.
#include "platform/host.h"
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using environment = std::map<std::string, std::string>;
namespace fs = std::filesystem;

const char message_text[] = "From: someone\r\n"
                            "To:           fred@far.example\r\n"
                            "\r\n"
                            "body\r\n";

const char setpriv_path[] = "/usr/bin/setpriv";
constexpr int other_account = 65534; // nobody

// Whether this test acts with every right: root, or on Windows an elevated Administrator.
bool all_rights() {
    return native_host().privileged();
}

// A check's text as Windows reads the paths in it: names in any letter case, '\\' and '/' alike
// (a name is said as it was looked for, a separator added is the host's). Elsewhere as it is.
std::string host_form(std::string text) {
#ifdef _WIN32
    for (char& c : text)
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return text;
}

// `expected` as this host says it of `text`: Windows says a missing file or path in its own words
// (Wine's differ from Windows' own), whichever of the two `text` holds.
std::string in_host_words(const std::string& expected, [[maybe_unused]] const std::string& text) {
#ifdef _WIN32
    const std::string missing = "(No such file or directory)";
    std::size_t at = expected.find(missing);
    if (at == std::string::npos)
        return expected;
    std::string first;
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}) {
        char words[512] = {};
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      code, 0, words, sizeof words, nullptr);
        std::string said(words, length);
        while (!said.empty() &&
               (said.back() == '\r' || said.back() == '\n' || said.back() == '.' || said.back() == ' '))
            said.pop_back();
        std::string candidate =
            expected.substr(0, at) + "(" + said + ")" + expected.substr(at + missing.size());
        if (text.find(candidate) != std::string::npos)
            return candidate;
        if (first.empty())
            first = candidate;
    }
    return first;
#else
    return expected;
#endif
}

// Both programs' trees in one, as a DOS PC has them: C/autoexec.net naming pc1, the queue, the
// gateway directory with one message, John's mailbox and his new-mail directory.
struct setup_tree : tree_fixture {
    environment env{{"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "GW"}, {"PMAIL", "PMAIL"}};
    setup_tree() {
        write("C/autoexec.net", "hostname pc1\r\n");
        make_dir("C/SPOOL/MQUEUE");
        write("GW/A.TXT", message_text);
        write("C/SPOOL/MAIL/JOHN.TXT", "From a\nx\nFrom b\ny\n");
        make_dir("PMAIL/JOHN");
        env["GATEWAY_SYSLOG_FILE"] = path("syslog");
    }
    void chmod(const std::string& relative, fs::perms mode) const { fs::permissions(path(relative), mode); }
    // Runs a program as an account that permissions apply to: root passes every permission check,
    // so a root test runs it as nobody, with the tree given to that account first.
    run_result run(const char* program, const std::vector<std::string>& args) const {
#ifdef _WIN32
        return run_program(program, args, root, env); // no owners there to give the tree to
#else
        if (geteuid() != 0)
            return run_program(program, args, root, env);
        give_tree_away();
        std::vector<std::string> wrapped{"--reuid=" + std::to_string(other_account),
                                         "--regid=" + std::to_string(other_account), "--clear-groups", "--",
                                         program};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return run_program(setpriv_path, wrapped, root, env);
#endif
    }
    std::vector<std::string> kept_by_root; // files of another account, such as the desktop user's
    void give_tree_away() const {
#ifndef _WIN32
        if (::chown(root.c_str(), other_account, other_account) != 0)
            throw std::runtime_error("chown failed");
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (::lchown(entry.path().c_str(), other_account, other_account) != 0)
                throw std::runtime_error("lchown failed");
        for (const std::string& relative : kept_by_root)
            if (::lchown(path(relative).c_str(), 0, 0) != 0)
                throw std::runtime_error("lchown failed");
#endif
    }
    // Every entry: its kind, mode, size, modification time (a directory's moves with every entry
    // made or removed in it, a probe's too) and a file's bytes.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> entries;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied,
                                                        ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            std::ostringstream text;
#ifdef _WIN32
            // The attributes (the kind, read-only), the size and the time of the last write in
            // 100 ns, as Windows itself keeps them (the C runtime's are whole seconds); NTFS
            // moves a directory's with each entry made or removed in it.
            WIN32_FILE_ATTRIBUTE_DATA info{};
            if (!GetFileAttributesExW(it->path().c_str(), GetFileExInfoStandard, &info))
                continue;
            bool regular =
                (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
            text << std::hex << info.dwFileAttributes << std::dec << " "
                 << (static_cast<unsigned long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) << " "
                 << (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                     info.ftLastWriteTime.dwLowDateTime);
#else
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0)
                continue;
            text << std::oct << info.st_mode << std::dec << " " << info.st_size << " " << info.st_mtim.tv_sec
                 << "." << info.st_mtim.tv_nsec;
            bool regular = S_ISREG(info.st_mode);
#endif
            if (regular)
                text << " " << read(it->path().lexically_relative(root).string()).value_or("<unreadable>");
            entries[it->path().string()] = text.str();
        }
        return entries;
    }
};

// What a check warns of the account it runs as: an ordinary one on POSIX (nobody, where the test
// is root); on Windows this test's own, which is told when it has every right.
int account_warnings() {
#ifdef _WIN32
    return all_rights() ? 1 : 0;
#else
    return 0;
#endif
}

// Windows has no permission bits to take rights away with.
bool permissions_testable() {
#ifdef _WIN32
    return false;
#else
    return geteuid() != 0 || fs::exists(setpriv_path);
#endif
}

struct check_case {
    const char* name;
    const char* program; // PMTOKA_PATH or KATOPM_PATH
    std::function<void(setup_tree&)> prepare;
    std::vector<std::string> args;
    int status;                // of the check, and of a run where it is not 0
    std::string line;          // a line the check must say
    bool needs_rights = false; // a permission case: skipped where permissions cannot be tested
    int run_status = -1;       // what a run ends with, where it differs from the check (an idle run)
    bool root_only = false;    // needs files of two accounts
};

void no_change(setup_tree&) {}

// JNOS's own tree, all in lower case: its start-up file in its root, the queue and the mailboxes
// under spool/.
void jnos_tree(setup_tree& t) {
    t.write("jnos/autoexec.nos", "hostname pc1\n");
    t.make_dir("jnos/spool/mqueue");
    t.write("jnos/spool/mail/john.txt", "From a\nx\ny\nz\n");
    t.make_dir("PMAIL/john");
    t.env["KA9Q"] = "jnos/spool/mqueue";
}

const std::vector<check_case>& check_cases() {
    static const std::vector<check_case> cases = {
        // pmtoka
        {"pmtoka good", PMTOKA_PATH, no_change, {"JOHN"}, 0, "ok: message GW/A.TXT: 55 bytes, written "},
        {"pmtoka on a JNOS tree",
         PMTOKA_PATH,
         jnos_tree,
         {"john"},
         0,
         "ok: host name pc1, from jnos/autoexec.nos"},
        {"katopm on a JNOS tree",
         KATOPM_PATH,
         jnos_tree,
         {"john"},
         0,
         "ok: mail directory jnos/spool/mail/ (KA9Q=jnos/spool/mqueue)"},
        {"pmtoka idle",
         PMTOKA_PATH,
         [](setup_tree& t) { fs::remove(t.path("GW/A.TXT")); },
         {"JOHN"},
         0,
         "ok: no message waiting in GW: a run now ends idle",
         false,
         15},
        {"pmtoka without a user name",
         PMTOKA_PATH,
         no_change,
         {},
         15,
         "error: no user name given (pmtoka --check [--] <user> [<personal name>])"},
        {"pmtoka with a path for a user name",
         PMTOKA_PATH,
         no_change,
         {"a/b"},
         15,
         "error: user name \"a/b\" is not a plain name (empty, a path, or a control character)"},
        {"pmtoka with KA9Q unset",
         PMTOKA_PATH,
         [](setup_tree& t) { t.env.erase("KA9Q"); },
         {"JOHN"},
         16,
         "error: KA9Q is not set: it names the mailer's queue directory, e.g. /jnos/spool/mqueue"},
        {"pmtoka with GW unset",
         PMTOKA_PATH,
         [](setup_tree& t) { t.env.erase("GW"); },
         {"JOHN"},
         16,
         "error: GW is not set: it names the Pegasus Mail gateway directory of the outgoing messages"},
        {"pmtoka with KA9Q naming the spool directory",
         PMTOKA_PATH,
         [](setup_tree& t) { t.env["KA9Q"] = "C/SPOOL"; },
         {"JOHN"},
         16,
         "error: queue directory C/MQUEUE/ (KA9Q=C/SPOOL): it is not there (No such file or directory); is "
         "KA9Q "
         "the queue directory, e.g. C/SPOOL/MQUEUE?"},
        {"pmtoka with a mistyped GW",
         PMTOKA_PATH,
         [](setup_tree& t) { t.env["GW"] = "GWX"; },
         {"JOHN"},
         16,
         "error: gateway directory GWX (GW): it is not there (No such file or directory)"},
        {"pmtoka without a start-up file",
         PMTOKA_PATH,
         [](setup_tree& t) { fs::remove(t.path("C/autoexec.net")); },
         {"JOHN"},
         18,
         "error: start-up file C/autoexec.net cannot be read (No such file or directory): no host name for "
         "the sender addresses"},
        {"pmtoka with a start-up file naming no host",
         PMTOKA_PATH,
         [](setup_tree& t) { t.write("C/autoexec.net", "ip address 1.2.3.4\r\n"); },
         {"JOHN"},
         18,
         "error: start-up file C/autoexec.net names no host (no hostname command)"},
        {"pmtoka with a gateway directory it cannot change",
         PMTOKA_PATH,
         [](setup_tree& t) { t.chmod("GW", fs::perms(0555)); },
         {"JOHN"},
         20,
         "error: messages cannot be deleted from GW: this account may not change it (Permission denied)",
         true},
        {"pmtoka with a queue directory it cannot change",
         PMTOKA_PATH,
         [](setup_tree& t) { t.chmod("C/SPOOL/MQUEUE", fs::perms(0555)); },
         {"JOHN"},
         20,
         "error: jobs cannot be written in C/SPOOL/MQUEUE/: this account may not change it (Permission "
         "denied)",
         true},
        {"pmtoka with a gateway directory out of reach",
         PMTOKA_PATH,
         [](setup_tree& t) {
             fs::rename(t.path("GW"), t.path("GW2"));
             t.make_dir("HOME");
             fs::rename(t.path("GW2"), t.path("HOME/GW"));
             t.env["GW"] = "HOME/GW";
             t.chmod("HOME", fs::perms(0));
         },
         {"JOHN"},
         16,
         "error: gateway directory HOME/GW (GW): it cannot be reached: HOME cannot be searched by this "
         "account "
         "(Permission denied)",
         true},
        // The desktop user's message: the service account may read it but gets no lease on it.
        {"pmtoka with a message of another account",
         PMTOKA_PATH,
         [](setup_tree& t) { t.kept_by_root.push_back("GW/A.TXT"); },
         {"JOHN"},
         0,
         "warning: read leases are not available here (Permission denied, tried on GW/A.TXT; a lease needs "
         "the "
         "message's owner or CAP_LEASE): a message is sent once it has stayed unchanged for the settle time "
         "(5 s, "
         "the default)",
         true,
         -1,
         true},
        {"pmtoka with stale locks and an unfinished run's record",
         PMTOKA_PATH,
         [](setup_tree& t) {
             t.write("C/SPOOL/MQUEUE/sequence.lck", " 999999999\n"); // as the mailer writes it
             t.write("GW/.pmtoka.progress", "pmtoka progress\n");
         },
         {"JOHN"},
         0,
         "ok: a run can proceed (0 errors, " + std::to_string(2 + account_warnings()) + " warnings)"},
        // katopm
        {"katopm good",
         KATOPM_PATH,
         no_change,
         {"JOHN"},
         0,
         "ok: mailbox C/SPOOL/MAIL/JOHN.TXT: 18 bytes, last written "},
        {"katopm idle",
         KATOPM_PATH,
         [](setup_tree& t) { fs::remove(t.path("C/SPOOL/MAIL/JOHN.TXT")); },
         {"JOHN"},
         0,
         "ok: no mailbox C/SPOOL/MAIL/john.txt: nothing to deliver, a run now ends idle",
         false,
         17},
        {"katopm with a user name too long",
         KATOPM_PATH,
         no_change,
         {"JOHNATHAN"},
         15,
         "error: user name \"JOHNATHAN\" is not a plain name of at most 8 characters (empty, a path, or a "
         "control "
         "character)"},
        {"katopm with PMAIL unset",
         KATOPM_PATH,
         [](setup_tree& t) { t.env.erase("PMAIL"); },
         {"JOHN"},
         16,
         "error: PMAIL is not set: it names the Pegasus Mail directory"},
        {"katopm with KA9Q naming the spool directory",
         KATOPM_PATH,
         [](setup_tree& t) { t.env["KA9Q"] = "C/SPOOL"; },
         {"JOHN"},
         16,
         "error: mail directory C/MAIL/ (KA9Q=C/SPOOL): it is not there (No such file or directory); is KA9Q "
         "the "
         "queue directory, e.g. C/SPOOL/MQUEUE?"},
        {"katopm without the user's directory",
         KATOPM_PATH,
         [](setup_tree& t) { fs::remove(t.path("PMAIL/JOHN")); },
         {"JOHN"},
         20,
         "error: user directory PMAIL/JOHN: it is not there (No such file or directory)"},
        {"katopm with a mailbox it cannot read",
         KATOPM_PATH,
         [](setup_tree& t) { t.chmod("C/SPOOL/MAIL/JOHN.TXT", fs::perms(0200)); },
         {"JOHN"},
         20,
         "error: mailbox C/SPOOL/MAIL/JOHN.TXT: it cannot be read by this account (Permission denied)",
         true},
        {"katopm with a mail directory it cannot change",
         KATOPM_PATH,
         [](setup_tree& t) { t.chmod("C/SPOOL/MAIL", fs::perms(0555)); },
         {"JOHN"},
         20,
         "error: the mailbox cannot be taken or deleted in C/SPOOL/MAIL/: this account may not change it "
         "(Permission "
         "denied)",
         true},
        {"katopm with a user's directory it cannot change",
         KATOPM_PATH,
         [](setup_tree& t) { t.chmod("PMAIL/JOHN", fs::perms(0555)); },
         {"JOHN"},
         20,
         "error: new-mail files cannot be written in PMAIL/JOHN: this account may not change it (Permission "
         "denied)",
         true},
        {"katopm with a mailer's lock, a taken mailbox and a split's record",
         KATOPM_PATH,
         [](setup_tree& t) {
             t.write("C/SPOOL/MAIL/john.lck", "katopm 999999999\n");
             t.write("C/SPOOL/MAIL/john.tkn", "From c\nz\n");
             t.write("PMAIL/JOHN/.katopm.progress", "katopm progress\n");
         },
         {"JOHN"},
         0,
         "warning: taken mailbox C/SPOOL/MAIL/john.tkn left by a run that did not finish (9 bytes, taken "},
    };
    return cases;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(SetupCheck, EndsWithTheStatusTheRunWouldEndWithAndChangesNothing) {
    for (const check_case& c : check_cases()) {
        SCOPED_TRACE(c.name);
        if ((c.needs_rights && !permissions_testable()) || (c.root_only && !all_rights()))
            continue;
        setup_tree tree;
        c.prepare(tree);
        if (all_rights())
            tree.give_tree_away();
        auto before = tree.snapshot();
        std::vector<std::string> args{"--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result check = tree.run(c.program, args);
        EXPECT_EQ(check.status, c.status) << check.output;
        EXPECT_EQ(check.errors, "");
        EXPECT_EQ(tree.snapshot(), before) << "no run log, no syslog line, no lock, no probe left or made";
        bool found = false;
        for (const std::string& line : lines_of(check.output)) {
            EXPECT_TRUE(line.rfind("ok: ", 0) == 0 || line.rfind("warning: ", 0) == 0 ||
                        line.rfind("error: ", 0) == 0)
                << line;
            found = found || host_form(line).rfind(host_form(in_host_words(c.line, check.output)), 0) == 0;
        }
        EXPECT_TRUE(found) << "no line " << in_host_words(c.line, check.output) << " in\n" << check.output;
        std::string last = lines_of(check.output).empty() ? "" : lines_of(check.output).back();
        EXPECT_EQ(last.rfind(c.status == 0 ? "ok: a run can proceed"
                                           : "error: a run would end with status " + std::to_string(c.status),
                             0),
                  0u)
            << last;
        // The run itself agrees.
        run_result run = tree.run(c.program, c.args);
        EXPECT_EQ(run.status, c.run_status >= 0 ? c.run_status : c.status) << run.errors;
    }
}

// The units run the check before the run, with the run's own arguments: a usage fault fails the
// unit although the idle run's status is counted as success, and an idle set-up does not.
TEST(SetupCheck, UnitsRunTheCheckBeforeTheRunWithItsArguments) {
    for (const char* unit : {"pmtoka@.service", "katopm@.service"}) {
        SCOPED_TRACE(unit);
        std::ifstream in(std::string(GATEWAY_SOURCE_DIR) + "/packaging/systemd/" + unit);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string pre, start;
        for (const std::string& line : lines_of(text)) {
            if (line.rfind("ExecStartPre=", 0) == 0)
                pre = line.substr(13);
            else if (line.rfind("ExecStart=", 0) == 0)
                start = line.substr(10);
        }
        ASSERT_FALSE(pre.empty());
        ASSERT_FALSE(start.empty());
        std::size_t option = start.find(" --quiet ");
        ASSERT_NE(option, std::string::npos) << start;
        EXPECT_EQ(pre, start.substr(0, option) + " --check " + start.substr(option + 9));
    }
    // What the check ends with for an instance that is no user name, and for an idle one.
    for (const char* program : {PMTOKA_PATH, KATOPM_PATH}) {
        setup_tree tree;
        fs::remove(tree.path("GW/A.TXT"));
        fs::remove(tree.path("C/SPOOL/MAIL/JOHN.TXT"));
        EXPECT_EQ(tree.run(program, {"--check", "--", "a/b"}).status, 15) << program;
        EXPECT_EQ(tree.run(program, {"--check", "--", "JOHN"}).status, 0) << program;
    }
}

// (cause, tree layout) -> the status, the text with its reason on standard error and in the system
// log line, and the run log's fixed text.
TEST(StartupFailures, SayWhy) {
    struct reason_case {
        const char* name;
        const char* program;
        std::function<void(setup_tree&)> prepare;
        int status;
        std::string logged; // the run log's line, as before
        std::string told;   // standard error's line and the system log line's text
        bool needs_rights = false;
    };
    auto gateway_in_home = [](setup_tree& t) {
        t.make_dir("HOME");
        fs::rename(t.path("GW"), t.path("HOME/GW"));
        t.env["GW"] = "HOME/GW";
        t.chmod("HOME", fs::perms(0));
    };
    auto jnos_tree = [](setup_tree& t) {
        t.write("jnos/autoexec.nos", "hostname pc1\n");
        t.make_dir("jnos/spool/mqueue");
        t.make_dir("jnos/spool/mail");
        t.env["KA9Q"] = "jnos/spool";
    };
    const std::vector<reason_case> cases = {
        {"a gateway directory that is not there", PMTOKA_PATH, [](setup_tree& t) { t.env["GW"] = "GWX"; }, 16,
         "pmtoka: Unable to find gateway directory GWX",
         "pmtoka: Unable to find gateway directory GWX: it is not there (No such file or directory)"},
        {"a gateway directory under a home that others cannot search", PMTOKA_PATH, gateway_in_home, 16,
         "pmtoka: Unable to list gateway directory HOME/GW",
         "pmtoka: Unable to list gateway directory HOME/GW: it cannot be reached: HOME cannot be searched by "
         "this "
         "account (Permission denied)",
         true},
        {"a gateway directory that can be listed but not searched", PMTOKA_PATH,
         [](setup_tree& t) { t.chmod("GW", fs::perms(0600)); }, 16,
         "pmtoka: Unable to list gateway directory GW",
         "pmtoka: Unable to list gateway directory GW: it exists but cannot be searched by this account "
         "(Permission "
         "denied)",
         true},
        {"a gateway directory that cannot be changed", PMTOKA_PATH,
         [](setup_tree& t) { t.chmod("GW", fs::perms(0555)); }, 20,
         "pmtoka: Unable to delete messages from GW (no permission to change it), nothing sent",
         "pmtoka: Unable to delete messages from GW (Permission denied), nothing sent", true},
        {"KA9Q naming JNOS's spool directory", PMTOKA_PATH, jnos_tree, 16,
         "pmtoka: Unable to find queue directory jnos/MQUEUE/",
         "pmtoka: Unable to find queue directory jnos/MQUEUE/: it is not there (No such file or directory); "
         "is KA9Q "
         "the queue directory, e.g. jnos/spool/mqueue?"},
        {"KA9Q naming nothing", PMTOKA_PATH, [](setup_tree& t) { t.env["KA9Q"] = "/nowhere/mqueue"; }, 16,
         "pmtoka: Unable to find queue directory /nowhere/MQUEUE/",
         "pmtoka: Unable to find queue directory /nowhere/MQUEUE/: it is not there (No such file or "
         "directory); is "
         "KA9Q the queue directory, e.g. /jnos/spool/mqueue?"},
        {"katopm with KA9Q naming JNOS's spool directory", KATOPM_PATH, jnos_tree, 16,
         "katopm: Unable to find mail directory jnos/MAIL/",
         "katopm: Unable to find mail directory jnos/MAIL/: it is not there (No such file or directory); is "
         "KA9Q the "
         "queue directory, e.g. jnos/spool/mqueue?"},
        {"katopm with a mail directory that cannot be searched", KATOPM_PATH,
         [](setup_tree& t) { t.chmod("C/SPOOL/MAIL", fs::perms(0666)); }, 16,
         "katopm: Unable to list mail directory C/SPOOL/MAIL/",
         "katopm: Unable to list mail directory C/SPOOL/MAIL/: it exists but cannot be searched by this "
         "account "
         "(Permission denied)",
         true},
        {"katopm with a mail directory out of reach", KATOPM_PATH,
         [](setup_tree& t) { t.chmod("C/SPOOL", fs::perms(0)); }, 16,
         "katopm: Unable to list mail directory C/SPOOL/MAIL/",
         "katopm: Unable to list mail directory C/SPOOL/MAIL/: it cannot be reached: C/SPOOL cannot be "
         "searched by "
         "this account (Permission denied)",
         true},
    };
    for (const reason_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_rights && !permissions_testable())
            continue;
        setup_tree tree;
        c.prepare(tree);
        run_result result = tree.run(c.program, {"JOHN"});
        const std::string told = in_host_words(c.told, result.errors);
        EXPECT_EQ(result.status, c.status) << result.errors;
        EXPECT_NE(result.errors.find(told + "\n"), std::string::npos) << result.errors;
        std::string log =
            tree.read(c.program == std::string(PMTOKA_PATH) ? "pmtoka.log" : "katopm.log").value_or("");
        EXPECT_NE(log.find(c.logged + "\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(told), c.logged == told ? log.find(c.logged) : std::string::npos)
            << "the run log keeps its fixed text: " << log;
        std::string syslog = tree.read("syslog").value_or("");
        EXPECT_NE(syslog.find("(" + told + ")\n"), std::string::npos) << syslog;
    }
}

// The state a check reports: who holds each lock and whether it is stale, the records of runs that
// did not finish, a mailbox taken by one.
TEST(SetupCheck, ReportsLocksByHolderAndAgeAndTheRecordsLeft) {
    setup_tree tree;
    tree.write("C/SPOOL/MQUEUE/sequence.lck",
               " " + std::to_string(the_host().process_id()) + "\n"); // the mailer's, live
    tree.write("C/SPOOL/MQUEUE/7.lck", "");                           // the mailer's job lock
    tree.write("C/SPOOL/MQUEUE/8.lck", "pmtoka 999999999\n");         // ours, its run gone
    tree.write("C/SPOOL/MAIL/john.lck", "katopm 999999999\n");
    tree.write("C/SPOOL/MAIL/john.tkn", "From c\nz\n");
    tree.write("GW/.pmtoka.progress", "pmtoka progress\n");
    tree.write("PMAIL/JOHN/.katopm.progress", "katopm progress\n");
    if (all_rights())
        tree.give_tree_away();
    std::string out =
        tree.run(PMTOKA_PATH, {"--check", "JOHN"}).output + tree.run(KATOPM_PATH, {"--check", "JOHN"}).output;
    for (const std::string& line : {
             "ok: lock C/SPOOL/MQUEUE/sequence.lck held by pid " + std::to_string(the_host().process_id()) +
                 " (running), since ",
             std::string("ok: lock C/SPOOL/MQUEUE/7.lck held by the mailer (empty), since "),
             std::string(
                 "warning: lock C/SPOOL/MQUEUE/8.lck held by pmtoka pid 999999999 (no longer running: "
                 "stale), since "),
             std::string(
                 "warning: lock C/SPOOL/MAIL/john.lck held by katopm pid 999999999 (no longer running: "
                 "stale), since "),
             std::string(
                 "warning: taken mailbox C/SPOOL/MAIL/john.tkn left by a run that did not finish (9 bytes, "),
             std::string("warning: record GW/.pmtoka.progress left by a run that did not finish ("),
             std::string("warning: record PMAIL/JOHN/.katopm.progress left by a split that did not finish ("),
         })
        EXPECT_NE(host_form(out).find("\n" + host_form(line)), std::string::npos) << line << " not in\n"
                                                                                  << out;

    // After a power cut every lock from before the boot is stale, the mailer's empty one too.
    environment env = tree.env;
    env["GATEWAY_BOOT_TIME"] = std::to_string(time(nullptr) + 100);
    run_result after_boot = run_under_test("pmtoka", "-", {"--check", "JOHN"}, tree.root, env);
    EXPECT_NE(after_boot.output.find("warning: lock C/SPOOL/MQUEUE/7.lck held by the mailer (empty), since "),
              std::string::npos)
        << after_boot.output;
    EXPECT_NE(after_boot.output.find("from before the machine last booted: stale"), std::string::npos);
    EXPECT_EQ(after_boot.status, 0);
    // Run by this test's own account: root is told that its rights prove nothing for the service's.
    EXPECT_EQ(after_boot.output.find("warning: checked as root, whom no permission stops") !=
                  std::string::npos,
              all_rights())
        << after_boot.output;
#ifdef _WIN32
    // No other account to run the check as there: it is said as to this test's own.
    EXPECT_EQ(out.find("checked as root") != std::string::npos, all_rights()) << out;
#else
    EXPECT_EQ(out.find("checked as root"), std::string::npos) << "not said to another account";
#endif
}

// Whatever host call fails, a check still changes nothing, and ends with a status of the catalogue.
TEST(SetupCheck, AFailingHostCallChangesNothingEither) {
    for (const char* program : {"pmtoka", "katopm"}) {
        setup_tree tree;
        tree.write("C/SPOOL/MQUEUE/7.lck", "");
        tree.write("C/SPOOL/MAIL/john.lck", "katopm 999999999\n");
        auto before = tree.snapshot();
        run_result clean = run_under_test(program, "-", {"--check", "JOHN"}, tree.root, tree.env);
        ASSERT_EQ(clean.status, 0) << clean.output;
        ASSERT_GT(clean.operations, 10);
        for (long k = 1; k <= clean.operations; ++k) {
            SCOPED_TRACE(std::string(program) + " failing at " + std::to_string(k));
            run_result faulted =
                run_under_test(program, std::to_string(k) + ":eio", {"--check", "JOHN"}, tree.root, tree.env);
            EXPECT_TRUE(faulted.status == 0 || faulted.status == 16 || faulted.status == 18 ||
                        faulted.status == 20)
                << faulted.status << "\n"
                << faulted.output;
            EXPECT_EQ(faulted.errors, "");
            EXPECT_EQ(tree.snapshot(), before);
        }
    }
}

} // namespace
