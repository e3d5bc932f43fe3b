#include "common/setup_check.h"

#include <gtest/gtest.h>

namespace {

// Lock times in the check's findings: UTC by the calendar, whatever the host's C library offers.
TEST(SetupCheckTimes, CalendarDatesInUtc) {
    struct time_case {
        long long when;
        const char* text;
    };
    const time_case cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {-1, "1969-12-31 23:59:59 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},  // a leap day of a century divisible by 400
        {4107542399, "2100-02-28 23:59:59 UTC"}, // 2100 has none
        {4107542400, "2100-03-01 00:00:00 UTC"},
        {1798761599, "2026-12-31 23:59:59 UTC"},
        {253402300799, "9999-12-31 23:59:59 UTC"},
    };
    for (const time_case& c : cases)
        EXPECT_EQ(time_text(c.when), c.text) << c.when;
}

} // namespace
