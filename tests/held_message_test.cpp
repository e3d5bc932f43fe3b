// pmtoka and a message that can never be sent: it is moved once into GW.held, whole, and the user
// reads why in a notice among their new mail (or on standard error and in the system log without
// PMAIL); later runs do not see it again, and a crash anywhere leaves it either where it was or
// held with its notice.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A refused message as Pegasus Mail writes it: CR LF text, values from column 14.
const std::string refused = "From:         john\r\n"
                            "To:           bob.example.com, mary@ok.example\r\n"
                            "Subject:      Lunch on Friday\r\n"
                            "\r\n"
                            "See you there.\r\n";
const std::string sendable = "From:         john\r\n"
                             "To:           bob@ok.example\r\n"
                             "Subject:      Lunch on Friday\r\n"
                             "\r\n"
                             "See you there.\r\n";

struct held_tree {
    tree_fixture tree;
    std::map<std::string, std::string> env = {
        {"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "GW"}, {"PMAIL", "PMAIL"}, {"PMTOKA_SETTLE", "0"}};

    held_tree() {
        tree.write("C/autoexec.net", "hostname pc1\r\n");
        tree.make_dir("C/SPOOL/MQUEUE");
        tree.make_dir("GW");
        tree.make_dir("PMAIL/JOHN");
    }
    run_result run() const { return run_program(PMTOKA_PATH, {"JOHN"}, tree.root, env); }
    run_result run_planned(const std::string& plan,
                           const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> all = env;
        all.insert(extra.begin(), extra.end());
        all["GATEWAY_INSTANT_PAUSE"] = "1";
        return run_under_test("pmtoka", plan, {"JOHN"}, tree.root, all);
    }
    // The notices in the user's directory, by name.
    std::map<std::string, std::string> notices() const {
        std::map<std::string, std::string> found;
        for (const std::string& name : tree.list("PMAIL/JOHN"))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".CNM")
                found[name] = tree.read("PMAIL/JOHN/" + name).value_or("");
        return found;
    }
};

// Every line ended CR LF, no CR or LF on its own.
bool is_crlf_text(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
    }
    return !text.empty() && text.back() == '\n';
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(HeldMessage, IsMovedWholeTheUserToldAndTheNextRunIsIdle) {
    held_tree gateway;
    gateway.tree.write("GW/A.TXT", refused);
#ifndef _WIN32 // modes and owners: POSIX only
    ASSERT_EQ(chmod(gateway.tree.path("GW").c_str(), 02770), 0);
    if (geteuid() == 0) { // as root, the notice is given to the user's directory's owner and group
        ASSERT_EQ(chown(gateway.tree.path("PMAIL/JOHN").c_str(), 4242, 4343), 0);
    }
#endif
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 21) << result.errors;
    EXPECT_EQ(gateway.tree.read("GW.held/A.TXT"), refused);
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
    EXPECT_EQ(gateway.tree.list("C/SPOOL/MQUEUE"), std::vector<std::string>{"sequence.seq"});
    EXPECT_TRUE(
        contains(result.errors, host_spelt("GW/A.TXT has an address that cannot be used in its To field")))
        << result.errors;
    EXPECT_TRUE(contains(result.errors, host_spelt("held as GW.held/A.TXT, notice in PMAIL/JOHN/HELD1.CNM")))
        << result.errors;
#ifndef _WIN32
    struct stat held {};
    ASSERT_EQ(stat(gateway.tree.path("GW.held").c_str(), &held), 0);
    EXPECT_EQ(held.st_mode & 07777, 02770u); // as the gateway directory is
#endif

    std::map<std::string, std::string> notices = gateway.notices();
    ASSERT_EQ(notices.size(), 1u);
    const std::string& notice = notices.begin()->second;
    EXPECT_TRUE(is_crlf_text(notice)) << notice;
    EXPECT_EQ(notice.substr(0, 33), "From: Mail gateway <pmtoka@pc1>\r\n");
    for (const char* part :
         {"\r\nTo: JOHN@pc1\r\n", "\r\nDate: ", "\r\nSubject: Not sent: Lunch on Friday\r\n\r\n",
          "Message:  A.TXT (in GW/)", "Subject:  Lunch on Friday",
          "To:       bob.example.com, mary@ok.example", "Reason:   it has an address that cannot be used",
          "Kept as:  GW.held/A.TXT", "move it back into the gateway directory GW/"})
        EXPECT_TRUE(contains(notice, host_spelt(part))) << part << " in\n" << notice;
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(stat(gateway.tree.path("PMAIL/JOHN/" + notices.begin()->first).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    if (geteuid() == 0) {
        EXPECT_EQ(info.st_uid, 4242u);
        EXPECT_EQ(info.st_gid, 4343u);
    }
#endif

    run_result again = gateway.run();
    EXPECT_EQ(again.status, 15) << again.errors;
    EXPECT_EQ(again.errors, "");
    EXPECT_EQ(gateway.notices().size(), 1u);
    EXPECT_EQ(gateway.tree.read("GW.held/A.TXT"), refused);
}

// Without PMAIL (or without the user's directory in it) the run's texts are all the user gets:
// which message, why, and where it is kept, on standard error and in the system log line.
TEST(HeldMessage, WithoutANoticeTheTextsSayItAll) {
    for (bool pmail : {false, true}) {
        SCOPED_TRACE(pmail ? "no user directory in PMAIL" : "no PMAIL");
        held_tree gateway;
        gateway.tree.write("GW/A.TXT", "From: john\r\nSubject: s\r\n\r\nno recipient\r\n");
        if (pmail)
            std::filesystem::remove(gateway.tree.path("PMAIL/JOHN"));
        else
            gateway.env.erase("PMAIL");
        gateway.env["GATEWAY_SYSLOG_FILE"] = gateway.tree.path("syslog");
        run_result result = gateway.run();
        EXPECT_EQ(result.status, 21) << result.errors;
        const std::string text = host_spelt("GW/A.TXT has no recipient, held as GW.held/A.TXT");
        EXPECT_TRUE(contains(result.errors, "pmtoka: " + text + "\n")) << result.errors;
        EXPECT_TRUE(contains(gateway.tree.read("syslog").value_or(""), text)) << *gateway.tree.read("syslog");
        EXPECT_TRUE(gateway.tree.exists("GW.held/A.TXT"));
        EXPECT_FALSE(gateway.tree.exists("PMAIL/JOHN") && !gateway.notices().empty());
    }
}

// A held message is never replaced: the second of the same name gets a number, and its own notice.
TEST(HeldMessage, TwoOfTheSameNameOverTwoRunsAreBothKept) {
    held_tree gateway;
    const std::string second = "To: nobody\r\nSubject: second try\r\n\r\nagain\r\n";
    gateway.tree.write("GW/A.TXT", refused);
    EXPECT_EQ(gateway.run().status, 21);
    gateway.tree.write("GW/A.TXT", second);
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 21) << result.errors;
    EXPECT_EQ(gateway.tree.list("GW.held"), (std::vector<std::string>{"A-2.TXT", "A.TXT"}));
    EXPECT_EQ(gateway.tree.read("GW.held/A.TXT"), refused);
    EXPECT_EQ(gateway.tree.read("GW.held/A-2.TXT"), second);
    std::map<std::string, std::string> notices = gateway.notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(contains(notices["HELD2.CNM"], host_spelt("Kept as:  GW.held/A-2.TXT")))
        << notices["HELD2.CNM"];
    EXPECT_TRUE(contains(notices["HELD2.CNM"], "Subject: Not sent: second try\r\n"));
}

// The notice's Date is the local time with its offset from UTC as mail headers give it, also for
// zones half an hour off, west of Greenwich, and a day ahead of or behind UTC at any hour (TZ
// values as the C library reads them: the sign is the other way round).
TEST(HeldMessage, NoticeIsDatedInLocalTimeWithItsOffset) {
    struct zone_case {
        const char* tz;
        int offset_minutes; // east of Greenwich
    };
    const zone_case zones[] = {
        {"UTC0", 0},         {"IST-5:30", 330}, {"NST3:30", -210},
#ifdef _WIN32
        {"LNT-14", 14 * 60}, // the Windows C runtime reads a zone name of three letters only
#else
        {"XMAS-14", 14 * 60},
#endif
        {"BIT12", -12 * 60},
    };
    for (const zone_case& zone : zones) {
        SCOPED_TRACE(zone.tz);
        held_tree gateway;
        gateway.tree.write("GW/A.TXT", refused);
        gateway.env["TZ"] = zone.tz;
        std::time_t before = std::time(nullptr);
        EXPECT_EQ(gateway.run().status, 21);
        std::time_t after = std::time(nullptr);
        std::map<std::string, std::string> notices = gateway.notices();
        ASSERT_EQ(notices.size(), 1u);
        const std::string& notice = notices.begin()->second;
        std::size_t from = notice.find("\r\nDate: ");
        ASSERT_NE(from, std::string::npos) << notice;
        from += 8;
        std::string date = notice.substr(from, notice.find("\r\n", from) - from);
        // The universal time moved by the zone's offset, at some second of the run.
        int offset = zone.offset_minutes < 0 ? -zone.offset_minutes : zone.offset_minutes;
        char zone_text[16];
        std::snprintf(zone_text, sizeof zone_text, "%c%02d%02d", zone.offset_minutes < 0 ? '-' : '+',
                      offset / 60, offset % 60);
        std::vector<std::string> expected;
        for (std::time_t when = before; when <= after; ++when) {
            std::time_t local_when = when + zone.offset_minutes * 60;
            const std::tm* local = std::gmtime(&local_when);
            ASSERT_NE(local, nullptr);
            char text[64];
            ASSERT_GT(std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S ", local), 0u);
            expected.push_back(text + std::string(zone_text));
        }
        EXPECT_NE(std::find(expected.begin(), expected.end(), date), expected.end())
            << date << " is not " << expected.front();
    }
}

// Where it cannot be held (here GW.held is a file) the message stays as it was, the text says
// why, and no notice is sent that would come again with every run.
TEST(HeldMessage, OneThatCannotBeHeldStaysInPlaceWithoutANotice) {
    held_tree gateway;
    gateway.tree.write("GW/A.TXT", refused);
    gateway.tree.write("GW.held", "not a directory\n");
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 21) << result.errors;
    EXPECT_EQ(gateway.tree.read("GW/A.TXT"), refused);
    // The host's words for why follow: Windows has words of its own (and Wine others again).
    const std::string left =
        host_spelt(", left in place (unable to hold it in GW.held/: unable to open it: ");
    std::size_t at = result.errors.find(left);
    ASSERT_NE(at, std::string::npos) << result.errors;
#ifndef _WIN32
    EXPECT_EQ(result.errors.substr(at + left.size(), 18), "Not a directory)\n") << result.errors;
#endif
    EXPECT_TRUE(gateway.notices().empty());
}

// Released as the notice says: mended and moved back, it is sent by the next run.
TEST(HeldMessage, MendedAndMovedBackItIsSent) {
    held_tree gateway;
    gateway.tree.write("GW/A.TXT", refused);
    EXPECT_EQ(gateway.run().status, 21);
    gateway.tree.write("GW.held/A.TXT", sendable);
    std::filesystem::rename(gateway.tree.path("GW.held/A.TXT"), gateway.tree.path("GW/A.TXT"));
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(gateway.tree.read("C/SPOOL/MQUEUE/2.wrk"), "ok.example\nJOHN@pc1\nbob@ok.example\n");
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
    EXPECT_TRUE(gateway.tree.list("GW.held").empty());
    EXPECT_EQ(gateway.notices().size(), 1u);
}

// A crash at any operation of a refusing run: the message is in place or held, never both and
// never lost; held, it has its notice already (a second one after the next run is allowed); the
// next run holds what is still in place, and leaves no temporary of ours in the user's directory.
TEST(HeldMessage, ACrashAnywhereNeverLeavesItLostOrUntold) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporaries" : "unnamed files");
        std::map<std::string, std::string> extra;
        if (named)
            extra["GATEWAY_NO_UNNAMED_FILES"] = "1";
        long operations = 0;
        {
            held_tree gateway;
            gateway.tree.write("GW/A.TXT", refused);
            run_result clean = gateway.run_planned("-", extra);
            ASSERT_EQ(clean.status, 21) << clean.errors;
            operations = clean.operations;
        }
        ASSERT_GT(operations, 10);
        // Each crash in a tree of its own, a few at a time (the runs mostly wait for their end).
        std::atomic<long> next_k{1};
        auto crash_at = [&](long k) {
            SCOPED_TRACE("crash at operation " + std::to_string(k));
            held_tree gateway;
            gateway.tree.write("GW/A.TXT", refused);
            run_result crashed = gateway.run_planned(std::to_string(k) + ":crash", extra);
            ASSERT_EQ(crashed.status, killed_status) << crashed.errors;
            bool in_place = gateway.tree.read("GW/A.TXT") == refused;
            bool held = gateway.tree.read("GW.held/A.TXT") == refused;
            EXPECT_NE(in_place, held);
            EXPECT_TRUE(gateway.tree.list("GW.held").size() <= 1);
            auto told = [&] {
                for (const auto& [name, text] : gateway.notices())
                    if (!contains(text, host_spelt("Kept as:  GW.held/A.TXT")) || !is_crlf_text(text))
                        return false;
                return !gateway.notices().empty();
            };
            if (held) {
                EXPECT_TRUE(told());
            }
            run_result next = gateway.run_planned("-", extra);
            EXPECT_EQ(next.status, in_place ? 21 : 15) << next.errors;
            EXPECT_EQ(gateway.tree.list("GW.held"), std::vector<std::string>{"A.TXT"});
            EXPECT_EQ(gateway.tree.read("GW.held/A.TXT"), refused);
            EXPECT_FALSE(gateway.tree.exists("GW/A.TXT"));
            EXPECT_TRUE(told());
            EXPECT_LE(gateway.notices().size(), 2u);
            for (const std::string& name : gateway.tree.list("PMAIL/JOHN"))
                EXPECT_EQ(name.find(".pmtoka-"), std::string::npos) << name;
        };
        std::vector<std::thread> workers;
        for (int i = 0; i < 8; ++i)
            workers.emplace_back([&] {
                for (long k = next_k++; k <= operations; k = next_k++)
                    crash_at(k);
            });
        for (std::thread& worker : workers)
            worker.join();
    }
}

} // namespace
