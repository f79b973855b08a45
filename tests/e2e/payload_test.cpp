// Payloads shorter than the action they select reads: dispatch answers -1 before the handler
// runs, whatever bytes earlier frames left in the request area.
#include "daemon_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row per registered sub-command and action: the payload's first bytes (the selector
// among them when there is one) and the bytes the action reads in all.
struct Row {
    uint8_t sub;
    const char *handler;
    Bytes head;
    int bytes;
};

const Row kRows[] = {
    {0, "testReserved", {}, 1},
    {1, "testKPD", {}, 1},
    {2, "testLCD", {}, 1},
    {2, "testLCD", {0x01}, 4},
    {7, "testGpio", {}, 1},
    {7, "testGpio", {0x00}, 2},
    {7, "testGpio", {0x01}, 3},
    {17, "testIIC", {}, 3},
    {12, "testLKBV", {}, 1},
    {12, "testLKBV", {0x00}, 2},
    {12, "testLKBV", {0x02}, 2},
    {12, "testLKBV", {0x03}, 2},
    {12, "testLKBV", {0x04}, 2},
    {5, "testmipiCamParal", {}, 1},
    {5, "testmipiCamParal", {0x04}, 2},
    {6, "testmipiCamParal", {}, 1},
    {6, "testmipiCamParal", {0x04}, 2},
    {9, "testSIM", {}, 1},
    {18, "testCharger", {}, 1},
    {15, "testBT", {}, 1},
    {16, "testWIFI", {}, 1},
    {22, "testGps", {}, 1},
    {10, "testAudioIN", {}, 2},
    {10, "testAudioIN", {0x00, 0x03}, 3},
    {11, "testAudioOUT", {}, 2},
    {11, "testAudioOUT", {0x00, 0x01}, 3},
    {11, "testAudioOUT", {0x00, 0x02}, 3},
    {13, "testFM", {}, 1},
    {13, "testFM", {0x01}, 4},
    {21, "testSensor", {}, 1},
};

TEST_F(DaemonTest, ShortPayloadsAnswerMinusOneWithoutTheHandler) {
    start();
    for (const Row &row : kRows) {
        SCOPED_TRACE(std::string(row.handler) + " head " + std::to_string(row.head.size()));
        // Leave bytes in the request area that would complete the short payload.
        EXPECT_EQ(ask(3, Bytes(32, 0x01)).result, -1);
        Bytes payload = row.head;
        payload.resize(static_cast<size_t>(row.bytes - 1), 0x01);
        int entered = hs.countLog("[ " + std::string(row.handler) + " ++ ]");
        int refused = hs.countLog("payload too short: sub cmd " + std::to_string(row.sub));
        expectFailureOnly(row.sub, payload);
        ASSERT_TRUE(hs.waitForLog("[ test_DoTest ++ ]"));
        EXPECT_EQ(hs.countLog("payload too short: sub cmd " + std::to_string(row.sub)),
                  refused + 1);
        EXPECT_EQ(hs.countLog("[ " + std::string(row.handler) + " ++ ]"), entered);
    }
    EXPECT_EQ(hs.countLog("test_DoTest(): payload too short: sub cmd 7, action 1 needs 3 "
                          "bytes, got 2"),
              1);
    EXPECT_EQ(hs.countLog("test_DoTest(): payload too short: sub cmd 17 needs 3 bytes, got 2"), 1);
}

TEST_F(DaemonTest, AnEmptyVersionRequestIsNotAnsweredFromTheLastFrame) {
    start();
    station::Reply first = ask(0, {0x00});
    EXPECT_GT(first.result, 40);
    expectFailureOnly(0, {});
    EXPECT_GT(ask(0, {0x00}).result, 40);
}

} // namespace
