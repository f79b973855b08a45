// Property files: what property_get makes of them.
#include "internal.h"

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

// Checks how properties stored one per file are read, with the key as the file name and the raw
// bytes as the value, and which keys are accepted at all. Each fixture test fills its own
// temporary directory through put, calls propertyRead on it with or without a default, and
// compares both the text and the returned length. The validity of keys is checked separately and
// needs no directory.
class PropertyRead : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qvprops.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void put(const std::string &key, const std::string &content) {
        std::ofstream(dir_ + "/" + key, std::ios::binary) << content;
    }
    std::string dir_;
};

TEST_F(PropertyRead, FileRules) {
    const std::string longValue(120, 'x');
    put("ro.plain", "4.4.2");
    put("ro.newline", "4.4.2\n");
    put("ro.twolines", "a\nb\n");
    put("ro.empty", "");
    put("ro.onlynl", "\n");
    put("ro.long", longValue);
    struct Case {
        const char *key;
        const char *def;
        std::string want;
    } cases[] = {
        {"ro.plain", nullptr, "4.4.2"},
        {"ro.newline", nullptr, "4.4.2"},
        {"ro.twolines", nullptr, "a\nb"},
        {"ro.empty", nullptr, ""},
        {"ro.empty", "2.3", "2.3"},
        {"ro.onlynl", "2.3", "2.3"},
        {"ro.missing", nullptr, ""},
        {"ro.missing", "2.3", "2.3"},
        {"ro.plain", "2.3", "4.4.2"},
        {"ro.long", nullptr, longValue.substr(0, PROPERTY_VALUE_MAX - 1)},
        {"../etc", "bad", "bad"},
        {"", "bad", "bad"},
    };
    for (const Case &c : cases) {
        char value[PROPERTY_VALUE_MAX];
        // Filling the buffer with '#' makes a missing terminator or an untouched buffer show up in
        // the comparison, even where the expected value is empty.
        memset(value, '#', sizeof value);
        int n = qvplat::propertyRead(dir_.c_str(), c.key, value, c.def);
        EXPECT_EQ(std::string(value), c.want) << c.key;
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.key;
    }
}

// The longest valid key has 31 characters, since PROPERTY_KEY_MAX counts the terminating NUL too.
TEST(PropertyKey, Validity) {
    struct Case {
        const char *key;
        bool valid;
    } cases[] = {
        {"init.svc.zygote", true},
        {"ctl.stop", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a=b", false},
        {"a b", false},
        {"a\nb", false},
        {"0123456789012345678901234567890", true},   // 31 characters
        {"01234567890123456789012345678901", false}, // 32: PROPERTY_KEY_MAX
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvplat::propertyKeyValid(c.key), c.valid) << c.key;
}
