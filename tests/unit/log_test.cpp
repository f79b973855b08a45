// Log records: one line per line of text, with the fixed prefix.
#include "internal.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <string>

// Pins the exact text that logFormat produces and the letter for each priority. The helper fixes
// the time and the numbers, so expected records can be written out literally, and the truncation
// test takes its reference text from it. Text passed in must format to under 512 bytes, because
// the string is built from the returned length.
static std::string format(int prio, const char *tag, const char *text) {
    char buf[512];
    size_t n = qvplat::logFormat(buf, sizeof buf, 1700000000, 42, prio, 77, tag, text);
    EXPECT_LT(n, sizeof buf);
    return std::string(buf, n);
}

TEST(LogFormat, SplitsLinesAndDropsTrailingLineFeeds) {
    // The 42 is zero-padded to six digits after the point.
    const std::string p = "1700000000.000042 D 77 QuilVnt: ";
    // Inner empty lines keep a record of their own, and empty text still yields one.
    struct Case {
        const char *text;
        std::string want;
    } cases[] = {
        {"hello", p + "hello\n"},
        {"hello\n", p + "hello\n"},
        {"hello\n\n\n", p + "hello\n"},
        {"", p + "\n"},
        {"\n", p + "\n"},
        {"a\nb", p + "a\n" + p + "b\n"},
        {"a\n\nb\n", p + "a\n" + p + "\n" + p + "b\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format(ANDROID_LOG_DEBUG, "QuilVnt", c.text), c.want) << "text: " << c.text;
}

TEST(LogFormat, PriorityLetters) {
    struct Case {
        int prio;
        char letter;
    } cases[] = {
        {ANDROID_LOG_UNKNOWN, 'V'}, {ANDROID_LOG_VERBOSE, 'V'}, {ANDROID_LOG_DEBUG, 'D'},
        {ANDROID_LOG_INFO, 'I'},    {ANDROID_LOG_WARN, 'W'},    {ANDROID_LOG_ERROR, 'E'},
        {ANDROID_LOG_FATAL, 'F'},   {ANDROID_LOG_SILENT, 'F'},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvplat::logPriorityLetter(c.prio), c.letter) << c.prio;
}

TEST(LogFormat, ReportsTheFullLengthWhenCut) {
    char small[16];
    std::string full = format(ANDROID_LOG_INFO, "T", "one\ntwo");
    size_t n = qvplat::logFormat(small, sizeof small, 1700000000, 42, ANDROID_LOG_INFO, 77, "T",
                                 "one\ntwo");
    // Two records of 30 characters: n is 60 although only 15 fit.
    EXPECT_EQ(n, full.size());
    // Reading small as a C string also requires the cut output to be zero-terminated.
    EXPECT_EQ(std::string(small), full.substr(0, sizeof small - 1));
}
