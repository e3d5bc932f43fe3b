/*
 * Pins down which user names are accepted, with and without a length limit, and which bytes count
 * as control characters.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CommandLine, UserNames) {
    struct name_case {
        std::string name;
        bool usable;
    };
    // The last name is built with its length, 3: from the bare literal it would end at the NUL and
    // be the usable "x".
    const name_case cases[] = {
        {"JOHN", true},       {"fred", true},   {"john.doe", true},
        {"Zo\xc3\xab", true}, // bytes above 0x7f are no control characters
        {"", false},          {".", false},     {"..", false},
        {"a/b", false},       {"/", false},     {"../x", false},
        {"a\\b", false},      {"x\ty", false},  {"x\n", false},
        {"\x1b[2J", false},   {"x\x7f", false}, {std::string("x\0y", 3), false},
    };
    for (const name_case& c : cases)
        EXPECT_EQ(is_usable_user_name(c.name, std::string::npos), c.usable) << '"' << c.name << '"';
}

TEST(CommandLine, UserNameLengthLimit) {
    // The limit is inclusive: eight characters pass at 8, nine do not.
    EXPECT_TRUE(is_usable_user_name("ABCDEFGH", 8));
    EXPECT_FALSE(is_usable_user_name("ABCDEFGHI", 8));
    EXPECT_TRUE(is_usable_user_name("ABCDEFGHI", std::string::npos));
    // Being short enough does not excuse a name that is refused anyway.
    EXPECT_FALSE(is_usable_user_name("..", 8));
    EXPECT_FALSE(is_usable_user_name("a/b", 8));
}

TEST(CommandLine, ControlCharacters) {
    EXPECT_FALSE(has_control_character(""));
    EXPECT_FALSE(has_control_character("John Smith (Sales) <~!>"));
    // Where char is signed these two bytes are negative, so a plain comparison with 0x20 would
    // wrongly report them.
    EXPECT_FALSE(has_control_character("J\xc3\xb6rg"));
    EXPECT_TRUE(has_control_character("John\tSmith"));
    EXPECT_TRUE(has_control_character("John\r\nTo: x@y"));
    EXPECT_TRUE(has_control_character("\x01"));
    // 0x1f is the last code below the space.
    EXPECT_TRUE(has_control_character("\x1f"));
    EXPECT_TRUE(has_control_character("end\x7f"));
    EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
}

} // namespace
