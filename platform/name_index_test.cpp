#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Numbered names are kept as bits, every other name as text: a name must be found the same way
// whichever of the two holds it, and a name that only looks numbered must not take a number's bit.
TEST(NameIndex, FindsEachNameInAnyCaseAndNoOther) {
    name_index index;
    for (const char* name : {"12.CNM", "-32768.cnm", "32767.Cnm", "0.TXT", "007.CNM", "-0.CNM", "32768.CNM",
                             "5.LONG", "9.", "notes.txt", "3.wrk"})
        index_add(index, name);

    struct probe {
        const char* name;
        bool held;
    };
    const std::vector<probe> probes = {
        {"12.CNM", true},    {"12.cnm", true},   {"-32768.CNM", true}, {"32767.CNM", true},
        {"0.TXT", true},     {"0.CNM", false},   {"007.CNM", true},    {"7.CNM", false},
        {"-0.CNM", true},    {"0.cnm", false},   {"32768.cnm", true},  {"-32767.CNM", false},
        {"5.LONG", true},    {"5.LON", false},   {"9.", true},         {"9", false},
        {"NOTES.TXT", true}, {"3.WRK", true},    {"3.TXT", false},     {"13.CNM", false},
        {"12.CN", false},    {"12.CNMX", false}, {"1.2.CNM", false},   {"", false},
    };
    for (const probe& each : probes)
        EXPECT_EQ(index_holds(index, each.name), each.held) << each.name;
}

// A removed entry frees its name, in any case, and only its own.
TEST(NameIndex, RemovedNamesAreFreeAgain) {
    name_index index;
    for (const char* name : {"5.TXT", "5.WRK", "6.TXT", "notes.txt"})
        index_add(index, name);
    index_remove(index, "5.txt");
    index_remove(index, "NOTES.TXT");
    index_remove(index, "9.LCK"); // never there
    EXPECT_FALSE(index_holds(index, "5.TXT"));
    EXPECT_TRUE(index_holds(index, "5.WRK"));
    EXPECT_TRUE(index_holds(index, "6.TXT"));
    EXPECT_FALSE(index_holds(index, "notes.txt"));
}

TEST(NameIndex, ListingReplacesWhatWasIndexedBefore) {
    name_index index;
    index_add(index, "4.CNM");
    index_add(index, "other");
    ASSERT_TRUE(index_directory("/", index)); // the root holds neither name
    EXPECT_FALSE(index_holds(index, "4.CNM"));
    EXPECT_FALSE(index_holds(index, "OTHER"));
}

} // namespace
