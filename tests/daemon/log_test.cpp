// The mirror file's line rules and size cap.
#include "core/log.h"
#include "files.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path) { return testfiles::readWhole(path); }

// Every test opens its own file: dbgMsg2FileOpen replaces the stream the mirror writes to.
class Mirror : public testing::Test {
  protected:
    // mkstemp creates a file with a name of its own; the descriptor is closed because the mirror
    // opens the file by its path.
    void SetUp() override {
        char tmpl[] = "/tmp/mirror.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    std::string path;
};

TEST_F(Mirror, LineEndings) {
    dbgMsg2FileEnable(1);
    dbgMsg2FileOpen(path.c_str());
    dbgMsg2File("plain");
    dbgMsg2File("with lf\n");
    dbgMsg2File("with cr\r");
    // This call and the one ending in a carriage return add just one line feed between them: the
    // expected text has a single one between "\r" and "D".
    dbgMsg2File("%s", "");
    dbgMsg2File("D %s(): %d\n", "fn", 42);
    // The file is read while the mirror still has it open, so each line must have reached it by
    // the time its call returns.
    EXPECT_EQ(slurp(path), "plain\nwith lf\nwith cr\r\nD fn(): 42\n");
}

TEST_F(Mirror, LongTextIsCut) {
    dbgMsg2FileEnable(1);
    dbgMsg2FileOpen(path.c_str());
    std::string text(5000, 'x');
    dbgMsg2File("%s", text.c_str());
    // Of 5000 characters 4089 are kept, and the line feed is added after the cut, which makes 4090
    // bytes.
    EXPECT_EQ(slurp(path), std::string(4089, 'x') + "\n");
}

TEST_F(Mirror, OffDropsLinesAndOnAppendsAgain) {
    dbgMsg2FileEnable(1);
    dbgMsg2FileOpen(path.c_str());
    dbgMsg2File("one");
    dbgMsg2FileEnable(0);
    dbgMsg2File("dropped");
    // Switching on again needs no new open and must not empty the file: "one" has to survive.
    dbgMsg2FileEnable(1);
    dbgMsg2File("two");
    EXPECT_EQ(slurp(path), "one\ntwo\n");
}

TEST_F(Mirror, OpenEmptiesOnlyAFileLargerThanTheCap) {
    // The sizes lie on either side of the limit: 524288 bytes are kept, one more empties the file.
    // The size counts at opening, so the kept file may grow past the limit with the next line.
    for (size_t size : {size_t(524288), size_t(524289)}) {
        // The temporary stream closes at the end of this statement, so the whole content is on
        // disk before the mirror opens the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'a');
        ASSERT_EQ(dbgMsg2FileOpen(path.c_str()), 0);
        dbgMsg2FileEnable(1);
        dbgMsg2File("new");
        std::string got = slurp(path);
        if (size == 524288)
            EXPECT_EQ(got, std::string(size, 'a') + "new\n");
        else
            EXPECT_EQ(got, "new\n");
    }
}

} // namespace

namespace {

TEST_F(Mirror, LogcatOnlyLinesAreNotMirrored) {
    dbgMsg2FileEnable(1);
    dbgMsg2FileOpen(path.c_str());
    LOGCAT_ERR("logcat only %d", 1);
    ERRMSG_N("fn", "both %d\n", 2);
    // Only the second message appears, with the "E fn(): " prefix that ERRMSG_N puts before its
    // text.
    EXPECT_EQ(slurp(path), "E fn(): both 2\n");
}

} // namespace
