#include "common/spool_tree.h"

#include "platform/text_stream.h"

#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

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

TEST(SpoolTree, ParseHostName) {
    struct host_case {
        std::string piece;
        std::string host;
    };
    const host_case cases[] = {
        {"hostname pc1\n", "pc1"},
        {"hostname      pc1    more words here\n", "pc1"},
        {"hostname\tpc1\n", "pc1"},
        {"hostnamepc1\n", "pc1"},
        {"hostname Pc1.Lan\n", "Pc1.Lan"},
        {"hostname pc1", "pc1"},
        {"hostname \v\f pc1\tx\n", "pc1"},
        {"hostname\n", ""},
        {"hostname    \n", ""},
        {"hostname", ""},
        {"  hostname pc1\n", ""},
        {"# hostname pc1\n", ""},
        {"HOSTNAME pc1\n", ""},
        {"Hostname pc1\n", ""},
        {"hostnam", ""},
        {"", ""},
    };
    for (const host_case& c : cases)
        EXPECT_EQ(parse_host_name(c.piece.data(), c.piece.size()), c.host) << '"' << c.piece << '"';
}

class HostNameFile : public ::testing::Test {
  protected:
    tree_fixture tree; // a fresh directory for each test, removed afterwards
    std::string dir = tree.root;

    // The host name that find_host_name reads from a file holding `bytes`.
    std::string host_name_of(const std::string& bytes) {
        std::string path = dir + "/autoexec.net";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        text_stream autoexec;
        EXPECT_TRUE(open_text(autoexec, path, text_mode::read));
        std::string host_name = "stale";
        EXPECT_TRUE(find_host_name(autoexec, host_name));
        return host_name;
    }
};

TEST_F(HostNameFile, SearchStopsAtTheFirstLineHoldingTheWord) {
    struct file_case {
        std::string bytes;
        std::string host;
    };
    const std::string long_name(100, 'n');
    const file_case cases[] = {
        {"ip address 10.0.0.1\r\nhostname pc1\r\nstart smtp\r\n", "pc1"},
        {"hostname pc1", "pc1"},
        {"hostname first\nhostname second\n", "first"},
        // An indented host line or a comment mentioning the word ends the search unparsed.
        {"  hostname pc1\nhostname pc2\n", ""},
        {"# set the hostname below\nhostname pc1\n", ""},
        // The search is case-sensitive: other spellings are passed over.
        {"HOSTNAME pc1\nHostname pc2\nhostname pc3\n", "pc3"},
        {"ip address 10.0.0.1\nstart smtp\n", ""},
        {"", ""},
        {"\x1ahostname pc1\n", ""},
        // Only the first 83 characters of a line are parsed.
        {"hostname" + long_name + "\n", std::string(75, 'n')},
        {"hostname " + long_name + "\n", std::string(74, 'n')},
        // Each piece of a long line is searched by itself: one that begins with the word parses.
        {std::string(83, '#') + "hostname pc1\nhostname pc2\n", "pc1"},
        {std::string(90, '#') + "hostname pc1\nhostname pc2\n", ""},
        // The word split over two pieces is not found.
        {std::string(80, '#') + "hostname pc1\nhostname pc2\n", "pc2"},
    };
    for (const file_case& c : cases)
        EXPECT_EQ(host_name_of(c.bytes), c.host) << '"' << c.bytes << '"';
}

} // namespace
