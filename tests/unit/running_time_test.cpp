// The running-time line's seconds, made without printf, against printf.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jot.h"
#include "jot_driver.h"

namespace {

std::string Printf(long milliseconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", milliseconds / 1000.0);
    return text;
}

TEST(RunningSeconds, PrintsAsPrintfDoes) {
    // Every millisecond of the first 200 s (the exact ties such as 0.125 s
    // included), then values far out.
    for (long ms = 0; ms <= 200000; ++ms) ASSERT_EQ(RunningSeconds(ms), Printf(ms)) << ms;
    for (long ms : {1234567L, 99999995L, 2147483647L, 86400000L * 365})
        EXPECT_EQ(RunningSeconds(ms), Printf(ms)) << ms;
    EXPECT_EQ(RunningSeconds(125), "0.12");
    EXPECT_EQ(RunningSeconds(135), "0.14");
}

}  // namespace
