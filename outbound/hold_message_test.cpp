#include "outbound/hold_message.h"

#include "platform/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct hold_case {
    std::string gateway;
    std::string hold; // empty: none
};

// The hold directory sits beside the gateway directory, never inside it or at a root: a gateway
// directory without a name of its own has none.
TEST(HoldDirectory, IsBesideTheGatewayDirectoryUnderItsName) {
    std::vector<hold_case> cases = {{"GW", "GW.held/"},
                                    {"GW/", "GW.held/"},
                                    {"GW//", "GW.held/"},
                                    {"/home/j/GW/", "/home/j/GW.held/"},
                                    {"/", ""},
                                    {"//", ""},
                                    {"", ""},
                                    {".", ""},
                                    {"./", ""},
                                    {"..", ""},
                                    {"a/..", ""},
                                    {"a/./", ""},
                                    {"a/.b", "a/.b.held/"},
                                    {"..GW", "..GW.held/"}};
    if (path_separator() == '\\') { // the separator added is the host's; DOS paths with drive letters
        for (hold_case& c : cases)
            if (!c.hold.empty())
                c.hold.back() = '\\';
        cases.push_back({"C:\\PMAIL\\GW\\", "C:\\PMAIL\\GW.held\\"});
        cases.push_back({"C:\\", ""});
        cases.push_back({"C:", ""});
        cases.push_back({"C:GW", "C:GW.held\\"});
    }
    for (const hold_case& c : cases)
        EXPECT_EQ(hold_directory_of(c.gateway), c.hold) << c.gateway;
}

} // namespace
