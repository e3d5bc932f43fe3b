#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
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

// Job numbers run far past the 16-bit range: those are kept compactly in groups that turn from a
// list into a bitmap as they fill. Whatever the form, the index answers as a plain set of names does,
// through adds and removes, across the change of form and at the groups' edges.
TEST(NameIndex, JobNumbersPastSixteenBitsAnswerAsASetOfNamesDoes) {
    name_index index;
    std::set<long> reference;
    std::mt19937 draw(7);
    std::vector<long> numbers;
    for (long n = 60000; n < 80000; ++n) // a dense run across a group's edge (65536)
        numbers.push_back(n);
    for (int i = 0; i < 3000; ++i) // scattered over the whole range
        numbers.push_back(32768 + static_cast<long>(draw() % (99999999 - 32768 + 1)));
    numbers.insert(numbers.end(), {32768, 65535, 65536, 131071, 131072, 99999999});
    for (long n : numbers) {
        index_add(index, std::to_string(n) + ".TXT");
        reference.insert(n);
    }
    for (long n : numbers)
        if (n % 3 == 0) {
            index_remove(index, std::to_string(n) + ".txt");
            reference.erase(n);
        }
    for (long n : numbers) {
        for (long probe : {n - 1, n, n + 1}) {
            std::string name = std::to_string(probe) + ".txt";
            EXPECT_EQ(index_holds(index, name), reference.count(probe) != 0) << name;
        }
        EXPECT_FALSE(index_holds(index, std::to_string(n) + ".WRK")) << "another extension, other names";
    }
    index_add(index, "0123456.TXT");
    index_add(index, "100000000.TXT");
    EXPECT_TRUE(index_holds(index, "0123456.txt")) << "a leading zero: a name like any other";
    EXPECT_FALSE(index_holds(index, "123456.TXT") && reference.count(123456) == 0);
    EXPECT_TRUE(index_holds(index, "100000000.txt")) << "nine digits: past the numbers, still a name";
}

// Names that are no numbers (mail folders, say) are kept as hashes: sorted ones and a short list of
// those added since. They must be found in any case wherever they are kept, before and after they
// join the sorted ones, and a removed one must be free again in either place.
TEST(NameIndex, ManyOtherNamesAreFoundInAnyCaseAndRemovedFromEitherPlace) {
    name_index index;
    std::set<std::string> reference;
    for (int i = 0; i < 2000; ++i) {
        std::string name = "fol" + std::to_string(i * 7) + ".pmm";
        index_add(index, name);
        reference.insert(name);
        if (i % 5 == 0) { // removed soon, while it may still wait in the short list
            index_remove(index, name);
            reference.erase(name);
        }
    }
    for (int i = 0; i < 2000; i += 3) { // and some long after, from the sorted ones
        std::string name = "FOL" + std::to_string(i * 7) + ".PMM";
        index_remove(index, name);
        reference.erase("fol" + std::to_string(i * 7) + ".pmm");
    }
    for (int i = 0; i < 14000; ++i) {
        std::string lower = "fol" + std::to_string(i) + ".pmm";
        std::string upper = "FOL" + std::to_string(i) + ".PMM";
        bool held = reference.count(lower) != 0;
        EXPECT_EQ(index_holds(index, lower), held) << lower;
        EXPECT_EQ(index_holds(index, upper), held) << upper;
    }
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
