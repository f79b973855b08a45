// load_file: whole files, with a spare zero byte, also from /proc where sizes are zero.
#include <cutils/misc.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

// Loads empty, binary, large, /proc and missing files, checking size, bytes and terminator; the
// caller releases each buffer with free().
TEST(LoadFile, WholeFileWithSpareZero) {
    char path[] = "/tmp/qvload.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string big(10000, 'q'); // more than one read
    // The explicit length 7 keeps the zero byte inside the string.
    for (const std::string &content : {std::string(), std::string("abc\0def", 7), big}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        // A nonzero start value shows that the size is written even for an empty file.
        unsigned sz = 12345;
        char *buf = static_cast<char *>(load_file(path, &sz));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(sz, content.size());
        EXPECT_EQ(std::string(buf, sz), content);
        EXPECT_EQ(buf[sz], '\0');
        free(buf);
    }
    unlink(path);

    unsigned sz = 0;
    char *status = static_cast<char *>(load_file("/proc/self/status", &sz));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(strncmp(status, "Name:", 5), 0);
    // Equal only if sz counts the text read, without the spare zero.
    EXPECT_EQ(strlen(status), sz);
    free(status);

    EXPECT_EQ(load_file("/nonexistent/file", &sz), nullptr);
}
