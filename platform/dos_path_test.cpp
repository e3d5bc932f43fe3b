/*
 * Checks the name rules, wild cards, file search and path resolution, partly with tables of plain
 * strings and partly on real directories. The tests using the `DosPath` fixture build a small tree
 * first and then compare the answers with the exact spelling on disk. Two of them need names that
 * differ only in case to be separate entries, or to be matched by this code rather than by the
 * host, and are skipped on Windows.
 */
#include "platform/dos_path.h"

#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class DosPath : public ::testing::Test {
  protected:
    tree_fixture tree; // a fresh directory for each test, removed afterwards
    // Members are initialised in the order of declaration, so `tree` must stay above `dir`, which
    // copies its root.
    std::string dir = tree.root;

    std::string path(const std::string& relative) const { return dir + "/" + relative; }
    // Creates missing parent directories too, so a test can name a nested file straight away. The
    // stream closes on return, so the file is complete before the code under test looks at it.
    void touch(const std::string& relative) const {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream out(path(relative), std::ios::binary);
        out << "x";
    }
    void make_dir(const std::string& relative) const { std::filesystem::create_directories(path(relative)); }
};

TEST(DosName, ValidNames) {
    struct name_case {
        const char* name;
        bool valid;
    };
    // The rows sit on the limits: a stem of eight characters passes and one of nine fails, as does
    // an extension of four. "A." and "README" differ only by the point, and rows such as "a+b.txt"
    // fail for a single character.
    const name_case cases[] = {
        {"A.TXT", true},     {"b.txt", true},          {"ABCDEFGH.TXT", true}, {"README", true},
        {"A", true},         {"1.WRK", true},          {"-32768.TXT", true},   {"A_B$~!.T-T", true},
        {"", false},         {"ABCDEFGHI.TXT", false}, {"A.TEXT", false},      {"A.", false},
        {".X", false},       {".x.txt", false},        {"a.b.txt", false},     {"longname12.txt", false},
        {"a b.txt", false},  {"a+b.txt", false},       {"a*.txt", false},      {"a?.txt", false},
        {"a\\b.txt", false}, {"a:b.txt", false},
    };
    // EXPECT lets the remaining rows run after a failure, and the quoted name tells which row it
    // was, even the empty one.
    for (const name_case& c : cases)
        EXPECT_EQ(is_dos_name(c.name), c.valid) << '"' << c.name << '"';
}

TEST(DosName, WildCardMatching) {
    struct match_case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // "?B.TXT" fails against "B.TXT" because '?' still uses up a position: the B is then sought at
    // the second character, past the end of the stem. In the same way "*.T?T" fails against
    // "X.TA", whose extension has no third character. "TXT" has no point, so it is all stem and
    // leaves "*.TXT" an empty extension to match.
    const match_case cases[] = {
        {"*.TXT", "A.TXT", true},
        {"*.TXT", "b.txt", true},
        {"*.TXT", "c.Txt", true},
        {"*.TXT", "ABCDEFGH.TXT", true},
        {"*.TXT", "README", false},
        {"*.TXT", "A.TX", false},
        {"*.TXT", "A.WRK", false},
        {"*.TXT", "TXT", false},
        {"?.TXT", "A.TXT", true},
        {"?.TXT", "AB.TXT", false},
        {"A?.TXT", "A.TXT", true}, // '?' at the end of a part may match nothing
        {"A?.TXT", "AB.TXT", true},
        {"A?.TXT", "ABC.TXT", false},
        {"?B.TXT", "B.TXT", false},
        {"*.T?T", "X.TAT", true},
        {"*.T?T", "X.TA", false},
        {"*.*", "README", true},
        {"*.*", "A.TXT", true},
        {"*", "README", true},
        {"*", "A.TXT", false}, // as on DOS: "*" alone names files without an extension
        {"SEQUENCE.SEQ", "sequence.seq", true},
    };
    for (const match_case& c : cases)
        EXPECT_EQ(dos_name_matches(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

TEST_F(DosPath, FindFilesListsRegularVisibleDosNamesOnly) {
    // The names to be left out break different rules: "longname12" is a stem of ten characters,
    // "a.b.txt" has a second point, ".A.TXT" is hidden, and "G.DAT" is a valid name that the
    // pattern refuses.
    for (const char* name : {"A.TXT", "b.txt", "c.Txt", "longname12.txt", "a.b.txt", ".x.txt", ".A.TXT",
                             "README", "G.DAT", "h.txt.bak"})
        touch(name);
    // Its name fits the pattern, so only the check of the entry's type can keep it out.
    make_dir("D.TXT");
#ifndef _WIN32 // links and named pipes in a directory are POSIX's
    // One link leads to a regular file and the next to nothing; neither may be listed, so the type
    // must be that of the link itself and not of its target.
    std::filesystem::create_symlink(path("A.TXT"), path("E.TXT"));
    std::filesystem::create_symlink(path("nowhere"), path("F.TXT"));
    ASSERT_EQ(mkfifo(path("P.TXT").c_str(), 0600), 0);
#endif

    // The old element shows that the search replaces the list instead of adding to it.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(find_files(dir, "*.TXT", names));
    // The directory's order is not fixed, so the names are sorted; in byte order "A.TXT" comes
    // before "b.txt".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "b.txt", "c.Txt"}));

    // A trailing separator on the directory makes no difference.
    ASSERT_TRUE(find_files(dir + "/", "*.TXT", names));
    EXPECT_EQ(names.size(), 3u);
}

TEST_F(DosPath, FindFilesInEmptyOrMissingDirectory) {
    std::vector<std::string> names{"stale"};
    // An empty directory is a success with no names, unlike the missing one below, so callers must
    // look at the result and not just at the list.
    EXPECT_TRUE(find_files(dir, "*.TXT", names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(find_files(path("missing"), "*.TXT", names));
    EXPECT_TRUE(names.empty());
    touch("plain");
    EXPECT_FALSE(find_files(path("plain"), "*.TXT", names)) << "a file is no directory";
}

TEST_F(DosPath, ResolvePathMatchesEachComponentWithoutCase) {
#ifdef _WIN32
    GTEST_SKIP() << "names of another case are one name on Windows' file systems, found by the host itself";
#endif
    touch("Spool/MQueue/job.txt");
    make_dir("Spool/Mail");
    EXPECT_EQ(resolve_path(path("spool/mqueue/JOB.TXT")), path("Spool/MQueue/job.txt"));
    // The trailing slash must survive, as callers may append a file name to the result.
    EXPECT_EQ(resolve_path(path("SPOOL/MQUEUE/")), path("Spool/MQueue/"));
    EXPECT_EQ(resolve_path(path("SPOOL/mail")), path("Spool/Mail"));
    EXPECT_EQ(resolve_path(path("Spool/MQueue/job.txt")), path("Spool/MQueue/job.txt"));
    // Components that match nothing are kept as given, those before them still resolved.
    EXPECT_EQ(resolve_path(path("spool/nothere/Other.TXT")), path("Spool/nothere/Other.TXT"));
    // A last component that matches nothing keeps the case given: choosing the case of a new file
    // is the task of `new_file_name`.
    EXPECT_EQ(resolve_path(path("spool/mqueue/NEW.TXT")), path("Spool/MQueue/NEW.TXT"));
    EXPECT_EQ(resolve_path(""), "");
}

TEST_F(DosPath, ResolvePathPrefersTheExactSpelling) {
    touch("q/x.txt");
    touch("q/X.TXT");
    touch("Q/y.txt");
    // These three paths exist exactly as spelt and must come back unchanged, although an entry of
    // another case lies beside each file or directory.
    EXPECT_EQ(resolve_path(path("q/X.TXT")), path("q/X.TXT"));
    EXPECT_EQ(resolve_path(path("q/x.txt")), path("q/x.txt"));
    EXPECT_EQ(resolve_path(path("Q/y.txt")), path("Q/y.txt"));
    // The exact directory "q" wins over "Q", so y.txt is not found through it.
    EXPECT_EQ(resolve_path(path("q/Y.TXT")), path("q/Y.TXT"));
}

TEST_F(DosPath, NewFileNameTakesTheCaseOfTheTree) {
#ifdef _WIN32
    GTEST_SKIP() << "names of another case are one name on Windows' file systems, found by the host itself";
#endif
    make_dir("MQUEUE");
    make_dir("mqueue");
    make_dir("MQueue");
    make_dir("queue2");
    make_dir("1234");
    // Each directory gets an entry that the case rule alone would not produce: for "SEQUENCE.SEQ"
    // it would give that same spelling in MQUEUE and "sequence.seq" in mqueue. The checks thus
    // show that an existing entry comes before the rule.
    touch("MQUEUE/Sequence.seq");
    touch("mqueue/SEQUENCE.SEQ");

    // An existing entry of any case is used as it is.
    EXPECT_EQ(new_file_name(path("MQUEUE"), "SEQUENCE.SEQ"), "Sequence.seq");
    EXPECT_EQ(new_file_name(path("MQUEUE/"), "sequence.SEQ"), "Sequence.seq");
    EXPECT_EQ(new_file_name(path("mqueue/"), "SEQUENCE.SEQ"), "SEQUENCE.SEQ");
    // A new name: lower case in a lower-case directory, as given otherwise.
    EXPECT_EQ(new_file_name(path("mqueue/"), "5.TXT"), "5.txt");
    EXPECT_EQ(new_file_name(path("queue2"), "5.WRK"), "5.wrk");
    EXPECT_EQ(new_file_name(path("MQUEUE/"), "5.TXT"), "5.TXT");
    EXPECT_EQ(new_file_name(path("MQueue/"), "5.TXT"), "5.TXT");
    // A name of digits only has no lower-case letter to go by, so the new name stays as given; in
    // "queue2" the digit does not matter.
    EXPECT_EQ(new_file_name(path("1234"), "5.TXT"), "5.TXT");
}

TEST(DosPathCase, DirectoryCaseRule) {
    // These paths need not exist, as the rule reads only the text. Just the last component counts:
    // "C/SPOOL/mqueue/" is lower case despite its parents and the trailing slash, and an empty
    // path has no letters and gives false.
    EXPECT_TRUE(directory_is_lower_case("c/spool/mqueue"));
    EXPECT_TRUE(directory_is_lower_case("C/SPOOL/mqueue/"));
    EXPECT_TRUE(directory_is_lower_case("gw-1"));
    EXPECT_FALSE(directory_is_lower_case("c/spool/MQUEUE"));
    EXPECT_FALSE(directory_is_lower_case("c/spool/MQueue/"));
    EXPECT_FALSE(directory_is_lower_case("c/spool/1234"));
    EXPECT_FALSE(directory_is_lower_case(""));
}

} // namespace
