// Command table and frame dispatch.
#include "core/dispatch.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

namespace {

// What fakeHandler saw, and the result it is to give. A handler takes no context argument, so the
// tests reach it through these globals; SetUp resets all but sLastPayload, which holds its old
// bytes until the next call.
int sCalls;
int sLastLen;
std::vector<uint8_t> sLastPayload;
int sRet;

// Fills the response with 0, 1, 2, ... (wrapping after 255) but never past rsp_size, while it
// still returns the whole sRet. That lets a test claim more bytes than fit without overrunning the
// buffer.
int fakeHandler(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    sCalls++;
    sLastLen = data_len;
    sLastPayload.assign(data, data + (data_len > 0 ? data_len : 0));
    for (int i = 0; i < sRet && i < rsp_size; i++)
        rsp[i] = static_cast<uint8_t>(i);
    return sRet;
}

// Leaves sCalls alone, so a result of 77 with no counted call shows which of two handlers ran.
int otherHandler(const uint8_t *, int, uint8_t *, int) { return 77; }

// Builds an 8-byte header and the payload: the total length in byte 4, the type in byte 6, the
// subcommand in byte 7. Three payload bytes give a length of 11; a frame above 255 bytes would
// wrap in that one byte.
std::vector<uint8_t> frame(uint8_t subcmd, std::vector<uint8_t> payload = {},
                           uint8_t type = kReqType) {
    // Sized at once: GCC 12 at -O2 takes an insert behind the header for an overflow.
    std::vector<uint8_t> f(8 + payload.size(), 0);
    f[6] = type;
    f[7] = subcmd;
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    f[4] = static_cast<uint8_t>(f.size());
    return f;
}

class Dispatch : public testing::Test {
  protected:
    void SetUp() override {
        // The registrations outlive a test object, so each test starts by clearing them; several
        // tests count on slots they didn't fill being empty.
        testClearFun();
        sCalls = 0;
        sLastLen = -99;
        sRet = 0;
    }
    // Plays one received frame. `f` must fit in req, and `cap` may be lowered to test the response
    // limit but must not exceed the size of rsp.
    int serve(const std::vector<uint8_t> &f, int cap = 2048) {
        // The request area keeps bytes of earlier frames, as the loop's buffer does.
        if (!f.empty())
            memcpy(req, f.data(), f.size());
        // The received length goes in on its own, apart from the length the header claims, so a
        // test can make the two disagree.
        return test_DoTest(req, static_cast<int>(f.size()), rsp, cap);
    }
    uint8_t req[2048] = {};
    uint8_t rsp[2048] = {};
};

TEST_F(Dispatch, HandlerGetsPayloadAndItsResultPassesThrough) {
    ASSERT_EQ(testRegisterFun(9, fakeHandler), 0);
    // Covers an empty response, a partial one, two negative results, and one that fills the
    // capacity of 2048 exactly.
    for (int ret : {0, 37, -1, -5, 2048}) {
        sRet = ret;
        EXPECT_EQ(serve(frame(9, {1, 2, 3})), ret);
        EXPECT_EQ(sLastLen, 3);
        EXPECT_EQ(sLastPayload, (std::vector<uint8_t>{1, 2, 3}));
        if (ret > 0) {
            std::vector<uint8_t> want(static_cast<size_t>(ret));
            for (int i = 0; i < ret; i++)
                want[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
            EXPECT_EQ(std::vector<uint8_t>(rsp, rsp + ret), want);
        }
    }
}

TEST_F(Dispatch, PayloadRulesRefuseShortPayloadsBeforeTheHandler) {
    // Each row pairs a selector value with the least payload length, and that length counts from
    // the payload's first byte: {0, 9} satisfies the need of 2.
    const PayloadNeed needs[] = {{0, 2}, {1, 4}};
    const PayloadRule bySelector = PAYLOAD_RULE(0, needs);
    const PayloadNeed one[] = {{0, 3}};
    const PayloadRule fixed = PAYLOAD_RULE(kPayloadNoSelector, one);
    // The selector sits at index 1 here. {1} is too short to hold it, so the need is 2; {9, 1, 9}
    // selects 1 and lacks one of the 4 bytes.
    const PayloadRule second = PAYLOAD_RULE(1, needs);
    const struct {
        const PayloadRule *rule;
        std::vector<uint8_t> payload;
        int need; // 0: served
    } cases[] = {
        {&bySelector, {}, 1}, // no selector byte
        {&bySelector, {0}, 2},       {&bySelector, {0, 9}, 0},
        {&bySelector, {1, 9, 9}, 4}, {&bySelector, {1, 9, 9, 9}, 0},
        {&bySelector, {7}, 0}, // an action without a row needs its selector only
        {&fixed, {9, 9}, 3},         {&fixed, {9, 9, 9}, 0},
        {&second, {1}, 2},           {&second, {9, 1, 9}, 4},
        {&second, {9, 0}, 0},        {nullptr, {}, 0},
    };
    ASSERT_EQ(testRegisterFun(9, fakeHandler), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        EXPECT_EQ(testPayloadShort(c.rule, c.payload.data(), static_cast<int>(c.payload.size())),
                  c.need);
        ASSERT_EQ(testRegisterPayload(9, c.rule), 0);
        // Bytes of an earlier frame behind the payload must not make it whole.
        serve(frame(9, std::vector<uint8_t>(16, 1)));
        // The 16-byte frame above reaches the handler too, so the count is taken after it and only
        // the short frame's call is measured.
        int calls = sCalls;
        sRet = 0;
        EXPECT_EQ(serve(frame(9, c.payload)), c.need ? -1 : 0);
        EXPECT_EQ(sCalls - calls, c.need ? 0 : 1);
    }
    // Slots run from 0 to 31, so 32 is the first number refused.
    EXPECT_EQ(testRegisterPayload(32, &fixed), -1);
}

TEST_F(Dispatch, EmptyAndOutOfRangeSlotsAnswerMinusOne) {
    testRegisterFun(0, fakeHandler);
    // Slot 0 alone is filled. If the number were cut to five bits, 32 and 0x40 would land there
    // and sCalls would show it.
    for (int sub : {3, 4, 14, 19, 20, 23, 31, 32, 0x40, 255})
        EXPECT_EQ(serve(frame(static_cast<uint8_t>(sub))), -1) << sub;
    EXPECT_EQ(sCalls, 0);
}

TEST_F(Dispatch, HeaderInconsistenciesStillServe) {
    testRegisterFun(5, fakeHandler);
    auto f = frame(5, {}, 0x37);
    EXPECT_EQ(serve(f), 0);
    f = frame(5);
    f[4] = 200; // claims more than was received
    EXPECT_EQ(serve(f), 0);
    EXPECT_EQ(sCalls, 2);
}

TEST_F(Dispatch, ShortFrameCallsNoHandler) {
    testRegisterFun(0, fakeHandler);
    // Every length below a whole header is tried. The bytes are zero, so a subcommand read
    // regardless would be 0 and hit the registered handler.
    for (int len = 0; len < kReqHeaderSize; len++) {
        std::vector<uint8_t> f(static_cast<size_t>(len), 0);
        EXPECT_EQ(serve(f), -1) << len;
    }
    EXPECT_EQ(sCalls, 0);
}

TEST_F(Dispatch, ResultBeyondCapacityIsRefused) {
    testRegisterFun(2, fakeHandler);
    // One byte over the capacity of 20 turns into -1, and exactly 20 passes.
    sRet = 21;
    EXPECT_EQ(serve(frame(2), 20), -1);
    sRet = 20;
    EXPECT_EQ(serve(frame(2), 20), 20);
}

TEST_F(Dispatch, RegistrationRules) {
    EXPECT_EQ(testRegisterFun(32, fakeHandler), -1);
    EXPECT_EQ(testRegisterFun(0xffffffffu, fakeHandler), -1);
    EXPECT_EQ(serve(frame(0)), -1); // slot 0 still empty

    ASSERT_EQ(testRegisterFun(7, fakeHandler), 0);
    ASSERT_EQ(testRegisterFun(7, otherHandler), 0); // the second one wins
    EXPECT_EQ(serve(frame(7)), 77);
    EXPECT_EQ(sCalls, 0);
}

TEST(Reserved, VersionIsCutToCapacityLessOne) {
    char line[256];
    int n = verGetLine(line, sizeof(line));
    // The line must be longer than 20, or the capacity of 20 below would cut nothing.
    ASSERT_GT(n, 20);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n))
                  .rfind("Quilvent Version: QuilVent for android ", 0),
              0u);

    uint8_t action = 0;
    uint8_t rsp[2048];
    EXPECT_EQ(testReserved(&action, 1, rsp, 2048), n);
    EXPECT_EQ(memcmp(rsp, line, static_cast<size_t>(n)), 0);
    // Capacity 20 yields 19 bytes of the line: the last place isn't used for text.
    EXPECT_EQ(testReserved(&action, 1, rsp, 20), 19);
    EXPECT_EQ(memcmp(rsp, line, 19), 0);
}

TEST(Reserved, OtherActionsAnswerZero) {
    uint8_t rsp[16];
    for (uint8_t action : {1, 2, 3, 255})
        EXPECT_EQ(testReserved(&action, 1, rsp, sizeof(rsp)), 0) << int(action);
}

} // namespace
