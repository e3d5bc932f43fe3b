#include "common/spool_tree.h"

#include "platform/text_stream.h"

#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

TEST(SpoolTree, DerivedPaths) {
    struct path_case {
        const char* spool_value;
        const char* queue_dir;
        const char* mailbox_dir;
        const char* autoexec_path;
    };
    const path_case cases[] = {
        {"C:/SPOOL/MQUEUE", "C:/SPOOL/MQUEUE/", "C:/SPOOL/MAIL/", "C:/autoexec.net"},
        {"C:/SPOOL/", "C:/SPOOL/MQUEUE/", "C:/SPOOL/MAIL/", "C:/autoexec.net"},
        {"C:/NOS/SPOOL/MAIL", "C:/NOS/SPOOL/MQUEUE/", "C:/NOS/SPOOL/MAIL/", "C:/autoexec.net"},
        {"D:/KA9Q/SPOOL/MQUEUE", "D:/KA9Q/SPOOL/MQUEUE/", "D:/KA9Q/SPOOL/MAIL/", "D:/autoexec.net"},
        {"/SPOOL/", "/SPOOL/MQUEUE/", "/SPOOL/MAIL/", "/autoexec.net"},
        {"C:/SPOOL", "C:/MQUEUE/", "C:/MAIL/", "C:/autoexec.net"},
        {"C:/SPOOL/MQUEUE/", "C:/SPOOL/MQUEUE/MQUEUE/", "C:/SPOOL/MQUEUE/MAIL/", "C:/autoexec.net"},
        // The host form of the tree: the drive is the first directory of a relative path.
        {"C/SPOOL/MQUEUE", "C/SPOOL/MQUEUE/", "C/SPOOL/MAIL/", "C/autoexec.net"},
        {"/", "/MQUEUE/", "/MAIL/", "/autoexec.net"},
        // The original NOS tree: the queue directory's parent is the mailer's root.
        {"/nos/mqueue", "/nos/MQUEUE/", "/nos/MAIL/", "/autoexec.net"},
    };
    for (const path_case& c : cases) {
        EXPECT_EQ(spool_subdir(c.spool_value, "/MQUEUE/"), c.queue_dir) << c.spool_value;
        EXPECT_EQ(spool_subdir(c.spool_value, "/MAIL/"), c.mailbox_dir) << c.spool_value;
        EXPECT_EQ(autoexec_path_of(c.spool_value), c.autoexec_path) << c.spool_value;
    }
}

TEST(SpoolTree, UsableSpoolValue) {
    EXPECT_TRUE(is_usable_spool_value("C/SPOOL/MQUEUE"));
    EXPECT_TRUE(is_usable_spool_value("C:/SPOOL"));
    EXPECT_TRUE(is_usable_spool_value("/"));
    EXPECT_FALSE(is_usable_spool_value(""));
    EXPECT_FALSE(is_usable_spool_value("SPOOL"));
    EXPECT_FALSE(is_usable_spool_value("C:"));
}

// The DOS form of the value with backslashes, as Windows users write it; elsewhere a backslash is
// part of a name.
TEST(SpoolTree, BackslashesWhereTheHostSeparatesWithThem) {
#ifdef _WIN32
    EXPECT_TRUE(is_usable_spool_value("C:\\SPOOL"));
    EXPECT_EQ(spool_subdir("C:\\NOS\\SPOOL\\MQUEUE", "/MQUEUE/"), "C:\\NOS\\SPOOL\\MQUEUE\\");
    EXPECT_EQ(spool_subdir("C:\\NOS\\SPOOL\\MQUEUE", "/MAIL/"), "C:\\NOS\\SPOOL\\MAIL\\");
    EXPECT_EQ(autoexec_path_of("C:\\NOS\\SPOOL\\MQUEUE"), "C:\\autoexec.net");
    EXPECT_EQ(startup_file_candidates("C:\\NOS\\SPOOL\\MQUEUE"),
              (std::vector<std::string>{"C:\\autoexec.net", "C:\\NOS\\autoexec.nos", "C:\\NOS\\autoexec.net",
                                        "C:\\NOS\\SPOOL\\startup.net"}));
#else
    EXPECT_FALSE(is_usable_spool_value("C:\\SPOOL"));
    EXPECT_EQ(spool_subdir("/dos\\tree/MQUEUE", "/MAIL/"), "/dos\\tree/MAIL/");
#endif
}

TEST(SpoolTree, StartUpFilesAreLookedForInTheMailersOrder) {
    struct candidates_case {
        const char* spool_value;
        std::vector<std::string> files;
    };
    const candidates_case cases[] = {
        // DOS tree: the drive root's file is also the spool directory's parent's.
        {"C/SPOOL/MQUEUE", {"C/autoexec.net", "C/autoexec.nos", "C/SPOOL/startup.net"}},
        // The mailer built for this host: <root>/autoexec.nos beside <root>/spool.
        {"/jnos/spool/mqueue",
         {"/autoexec.net", "/jnos/autoexec.nos", "/jnos/autoexec.net", "/jnos/spool/startup.net"}},
        // The original NOS tree: <root>/startup.net beside <root>/mqueue.
        {"/nos/mqueue", {"/autoexec.net", "/autoexec.nos", "/nos/startup.net"}},
        {"nos/mqueue", {"nos/autoexec.net", "./autoexec.nos", "./autoexec.net", "nos/startup.net"}},
    };
    for (const candidates_case& c : cases)
        EXPECT_EQ(startup_file_candidates(c.spool_value), c.files) << c.spool_value;
}

TEST(SpoolTree, HostnameCommandAsTheMailerParsesIt) {
    struct host_case {
        std::string line;
        bool command;
        std::string host;
    };
    const host_case cases[] = {
        {"hostname pc1", true, "pc1"},
        {"hostname pc1\n", true, "pc1"},
        {"hostname      pc1    more words here", true, "pc1"},
        {"hostname\tpc1", true, "pc1"},
        {"hostname Pc1.Lan", true, "Pc1.Lan"},
        {"hostname \v\f pc1\tx", true, "pc1"},
        {"hostname pc1 # the name on the air", true, "pc1"},
        {"hostname pc1#not-a-comment", true, "pc1#not-a-comment"},
        {"hostname \"pc1.lan\"", true, "pc1.lan"},
        {"hostname \"pc 1\"", true, ""},
        // Leading blanks are skipped, as the mailer's command reader skips them.
        {"  hostname pc1", true, "pc1"},
        {"\t hostname pc1", true, "pc1"},
        // The command without a name: found, but it names none.
        {"hostname", true, ""},
        {"hostname    ", true, ""},
        {"hostname # set later", true, ""},
        {"hostname\r", true, ""},
        // Not the command: a comment, a blank line, another command that mentions it.
        {"# hostname pc1", false, ""},
        {"   # hostname pc1", false, ""},
        {"", false, ""},
        {"   ", false, ""},
        {"echo hostname pc1", false, ""},
        {"hostnamepc1", false, ""},
        {"hostnames pc1", false, ""},
        {"HOSTNAME pc1", false, ""},
        {"Hostname pc1", false, ""},
        {"hostnam pc1", false, ""},
    };
    for (const host_case& c : cases) {
        std::string host = "stale";
        EXPECT_EQ(parse_host_command(c.line, host), c.command) << '"' << c.line << '"';
        EXPECT_EQ(host, c.host) << '"' << c.line << '"';
    }
}

class HostNameFile : public ::testing::Test {
  protected:
    tree_fixture tree; // a fresh directory for each test, removed afterwards

    // What find_host_name reads from a file holding `bytes`: the name and the command line.
    std::pair<std::string, std::string> read_from(const std::string& bytes) {
        tree.write("autoexec.net", bytes);
        text_stream file;
        EXPECT_TRUE(open_text(file, tree.path("autoexec.net"), text_mode::read));
        std::string host_name = "stale";
        std::string command_line = "stale";
        EXPECT_TRUE(find_host_name(file, host_name, command_line));
        return {host_name, command_line};
    }
};

TEST_F(HostNameFile, TheFirstHostnameCommandIsTaken) {
    struct file_case {
        std::string bytes;
        std::string host;
        std::string line;
    };
    const std::string long_name(300, 'n');
    const file_case cases[] = {
        {"ip address 10.0.0.1\r\nhostname pc1\r\nstart smtp\r\n", "pc1", "hostname pc1"},
        {"hostname pc1", "pc1", "hostname pc1"},
        {"hostname first\nhostname second\n", "first", "hostname first"},
        // Comments and lines that mention the word are passed over: the command is found.
        {"# set the hostname below\nhostname pc1\n", "pc1", "hostname pc1"},
        {"  # hostname old\n\n   \n  hostname pc1 # new\n", "pc1", "  hostname pc1 # new"},
        {"echo set hostname\nhostname pc1\n", "pc1", "hostname pc1"},
        {"HOSTNAME pc1\nHostname pc2\nhostname pc3\n", "pc3", "hostname pc3"},
        // The first command names none: it is the one taken, as the mailer takes it.
        {"hostname\nhostname pc1\n", "", "hostname"},
        {"ip address 10.0.0.1\nstart smtp\n", "", ""},
        {"", "", ""},
        // Text mode: a Ctrl-Z ends the data.
        {"ip address 10.0.0.1\r\n\x1ahostname pc1\r\n", "", ""},
        // A line longer than one read is one line: its tail is not a command of its own.
        {std::string(300, '#') + "hostname pc1\nhostname pc2\n", "pc2", "hostname pc2"},
        {"hostname " + long_name + "\n", long_name, "hostname " + long_name},
    };
    for (const file_case& c : cases)
        EXPECT_EQ(read_from(c.bytes), std::make_pair(c.host, c.line)) << '"' << c.bytes << '"';
}

#ifndef _WIN32 // the runs that end are watched from a forked child, the unreadable file made by chmod
// How a run ends in read_host_name: its status and what it said on standard error (there is no
// terminal: the console texts go there).
std::pair<int, std::string> end_of_run(run_state& state, const std::string& path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {-1, "pipe failed"};
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        read_host_name(state, path);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, text};
}

// Which start-up file a tree's KA9Q value leads to, and what a run then says and ends with.
struct startup_case {
    const char* name;
    const char* ka9q;                                       // relative to the tree
    std::vector<std::pair<std::string, std::string>> files; // path, content ("<dir>": a directory)
    std::string chosen;                                     // find_autoexec's answer
    std::string host;                                       // "" for a run that ends 18
    std::string error_text;                                 // standard error then
};

void PrintTo(const startup_case& c, std::ostream* out) {
    *out << c.name;
}

const startup_case startup_cases[] = {
    {"dos_drive_root",
     "C/SPOOL/MQUEUE",
     {{"C/autoexec.net", "hostname pc1\r\n"}},
     "C/autoexec.net",
     "pc1",
     ""},
    {"jnos_root",
     "jnos/spool/mqueue",
     {{"jnos/autoexec.nos", "hostname pc2\n"}},
     "jnos/autoexec.nos",
     "pc2",
     ""},
    {"jnos_root_net",
     "jnos/spool/mqueue",
     {{"jnos/autoexec.net", "hostname pc3\n"}},
     "jnos/autoexec.net",
     "pc3",
     ""},
    {"nos_startup_net",
     "nos/mqueue",
     {{"nos/startup.net", "# NOS\nhostname pc4\n"}},
     "nos/startup.net",
     "pc4",
     ""},
    // The first readable file is the mailer's: the ones before it are missing or unreadable.
    {"drive_root_first",
     "nos/mqueue",
     {{"nos/autoexec.net", "hostname drive\n"}, {"nos/startup.net", "hostname pc4\n"}},
     "nos/autoexec.net",
     "drive",
     ""},
    {"unreadable_passed_over",
     "nos/mqueue",
     {{"nos/autoexec.net", "<dir>"}, {"nos/startup.net", "hostname pc4\n"}},
     "nos/startup.net",
     "pc4",
     ""},
    {"none",
     "nos/mqueue",
     {},
     "nos/autoexec.net",
     "",
     "pmtoka: No start-up file to read the host name from: nos/autoexec.net (not found), ./autoexec.nos "
     "(not found), ./autoexec.net (not found), nos/startup.net (not found)\n"},
    {"a_directory",
     "C/SPOOL/MQUEUE",
     {{"C/autoexec.net", "<dir>"}},
     "C/autoexec.net",
     "",
     "pmtoka: No start-up file to read the host name from: C/autoexec.net (cannot be read: Is a "
     "directory), C/autoexec.nos (not found), C/SPOOL/startup.net (not found)\n"},
    {"no_command",
     "nos/mqueue",
     {{"nos/startup.net", "# hostname pc1\nip address 10.0.0.1\n"}},
     "nos/startup.net",
     "",
     "pmtoka: No hostname command in nos/startup.net\n"},
    {"command_without_name",
     "nos/mqueue",
     {{"nos/startup.net", "  hostname   # later\nhostname pc1\n"}},
     "nos/startup.net",
     "",
     "pmtoka: No host name in nos/startup.net: its hostname command \"  hostname   # later\" names none\n"},
    {"long_command_quoted_short",
     "nos/mqueue",
     {{"nos/startup.net", "hostname #" + std::string(200, 'x')}},
     "nos/startup.net",
     "",
     "pmtoka: No host name in nos/startup.net: its hostname command \"hostname #" + std::string(70, 'x') +
         "...\" names none\n"},
};

class StartUpFile : public testing::TestWithParam<startup_case> {
  protected:
    tree_fixture tree;
    run_state state;
    std::filesystem::path earlier_dir = std::filesystem::current_path();

    // The start-up files are found from a relative KA9Q, as in a DOS tree: the run's directory
    // is the tree (restored afterwards).
    void SetUp() override {
        const startup_case& c = GetParam();
        for (const auto& [path, content] : c.files) {
            if (content == "<dir>")
                tree.make_dir(path);
            else
                tree.write(path, content);
        }
        ASSERT_EQ(chdir(tree.root.c_str()), 0);
        state.program = "pmtoka";
        state.spool_value = c.ka9q;
    }
    void TearDown() override { std::filesystem::current_path(earlier_dir); }
};

TEST_P(StartUpFile, FoundReadAndExplained) {
    const startup_case& c = GetParam();
    std::string chosen = find_autoexec(state.spool_value);
    ASSERT_EQ(chosen, c.chosen); // a wrong choice would end this process in read_host_name
    if (!c.host.empty()) {
        EXPECT_EQ(read_host_name(state, chosen), c.host);
        return;
    }
    // The run ends 18 with a text that says why; the run log keeps its fixed text.
    EXPECT_EQ(end_of_run(state, chosen), std::make_pair(18, c.error_text));
}

INSTANTIATE_TEST_SUITE_P(Trees, StartUpFile, testing::ValuesIn(startup_cases),
                         [](const testing::TestParamInfo<startup_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// An unreadable file (not for root, who reads every file) is told apart from a missing one.
TEST(StartUpFileAccess, UnreadableIsNotMissing) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    tree_fixture tree;
    tree.write("nos/startup.net", "hostname pc4\n");
    chmod(tree.path("nos/startup.net").c_str(), 0);
    std::filesystem::path earlier_dir = std::filesystem::current_path();
    ASSERT_EQ(chdir(tree.root.c_str()), 0);
    run_state state;
    state.program = "pmtoka";
    state.spool_value = "nos/mqueue";
    std::string chosen = find_autoexec(state.spool_value);
    EXPECT_EQ(chosen, "nos/startup.net");
    std::pair<int, std::string> end = end_of_run(state, chosen);
    EXPECT_EQ(end.first, 18);
    EXPECT_NE(end.second.find("nos/startup.net (cannot be read: Permission denied)"), std::string::npos)
        << end.second;
    std::filesystem::current_path(earlier_dir);
}

#endif

} // namespace
