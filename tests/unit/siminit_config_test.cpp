// siminit's configuration lines.
#include "siminit_config.h"

#include <gtest/gtest.h>

// Checks the parser of service lines: a name, the state running or stopped, then the options stuck
// and delay=N, in any order. Good text must give the services in the order of the lines, and blank
// lines, comment lines, leading spaces and a carriage return at the end must do no harm. Bad text
// must be refused with the number and cause of the offending line.
TEST(SiminitConfig, ParsesServices) {
    std::vector<siminit::Service> s;
    std::string error;
    ASSERT_TRUE(siminit::parseConfig("# framework\n"
                                     "zygote running\n"
                                     "\n"
                                     "  netd stopped delay=300\n"
                                     "surfaceflinger running stuck\n"
                                     "media stopped stuck delay=5\r\n",
                                     &s, &error))
        << error;
    // Must be an ASSERT: the loop below runs over the parsed services and indexes want with the
    // same number.
    ASSERT_EQ(s.size(), 4u);
    struct Want {
        const char *name;
        bool running;
        int delayMs;
        bool stuck;
    } want[] = {
        {"zygote", true, 0, false},
        {"netd", false, 300, false},
        {"surfaceflinger", true, 0, true},
        {"media", false, 5, true},
    };
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].name, want[i].name);
        EXPECT_EQ(s[i].running, want[i].running) << want[i].name;
        EXPECT_EQ(s[i].delayMs, want[i].delayMs) << want[i].name;
        EXPECT_EQ(s[i].stuck, want[i].stuck) << want[i].name;
    }
}

TEST(SiminitConfig, RejectsBadLines) {
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"zygote\n", "line 1: expected NAME STATE"},
        {"zygote up\n", "line 1: unknown state 'up'"},
        {"a running\nb stopped delay=x\n", "line 2: bad delay 'delay=x'"},
        {"a running delay=-1\n", "line 1: bad delay 'delay=-1'"},
        {"a running delay=\n", "line 1: unknown option 'delay='"},
        {"a running slow\n", "line 1: unknown option 'slow'"},
        {"a running\na stopped\n", "line 2: service 'a' configured twice"},
    };
    for (const Case &c : cases) {
        std::vector<siminit::Service> s;
        std::string error;
        EXPECT_FALSE(siminit::parseConfig(c.text, &s, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}
