// The request loop's 30 s receive wait runs out without a request: the daemon waits on, on the
// same connection. Slow by nature: it runs in the plain build only.
#include "daemon_fixture.h"

namespace {

TEST_F(DaemonTest, WaitsOnTheSameConnectionWhenNoRequestComes) {
    start();
    ASSERT_TRUE(hs.waitForLog("poll() timeout: 30000 ms", 45000));
    EXPECT_EQ(hs.countLog("aha, im connect to server."), 1);
    EXPECT_GT(ask(0, {0}).result, 0);
}

} // namespace
