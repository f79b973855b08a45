// The requester: frames, replies, request texts, one session against a client that plays the
// daemon through the platform's socket_local_client, and the wait its reads share.
#include "link/daemon_link.h"
#include "link/trim.h"
#include "link/wait.h"

#include <cutils/sockets.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using Bytes = std::vector<uint8_t>;

TEST(RequesterFrame, Layout) {
    struct Case {
        uint8_t subcmd;
        Bytes payload;
        station::FrameOptions options;
        Bytes want;
    } cases[] = {
        {0, {0x00}, {}, {0, 0, 0, 0, 9, 0, 0x38, 0, 0x00}},
        {17, {1, 2, 3, 4}, {}, {0, 0, 0, 0, 12, 0, 0x38, 17, 1, 2, 3, 4}},
        {3, {}, {}, {0, 0, 0, 0, 8, 0, 0x38, 3}},
        {0, {0}, {0x37, std::nullopt}, {0, 0, 0, 0, 9, 0, 0x37, 0, 0}},
        {0, {0}, {std::nullopt, 0x1234}, {0, 0, 0, 0, 0x34, 0x12, 0x38, 0, 0}},
        {0x40, {}, {}, {0, 0, 0, 0, 8, 0, 0x38, 0x40}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(station::buildFrame(c.subcmd, c.payload, c.options), c.want) << int(c.subcmd);

    Bytes big(300, 0xaa);
    Bytes frame = station::buildFrame(1, big);
    ASSERT_EQ(frame.size(), 308u);
    EXPECT_EQ(frame[4] | frame[5] << 8, 308);
}

TEST(RequesterReply, Decode) {
    struct Case {
        Bytes bytes;
        station::Decode want;
        int32_t result;
        Bytes data;
        size_t used;
    } cases[] = {
        {{0xff, 0xff, 0xff, 0xff}, station::Decode::Complete, -1, {}, 4},
        {{0, 0, 0, 0}, station::Decode::Complete, 0, {}, 4},
        {{0, 0, 0, 0, 7}, station::Decode::Complete, 0, {}, 4}, // the rest is left alone
        {{3, 0, 0, 0, 'a', 'b', 'c'}, station::Decode::Complete, 3, {'a', 'b', 'c'}, 7},
        {{3, 0, 0, 0, 'a', 'b', 'c', 'd'}, station::Decode::Complete, 3, {'a', 'b', 'c'}, 7},
        {{3, 0, 0, 0, 'a', 'b'}, station::Decode::Incomplete, 0, {}, 0},
        {{0xff, 0xff}, station::Decode::Incomplete, 0, {}, 0},
        {{}, station::Decode::Incomplete, 0, {}, 0},
        {{0xfe, 0xff, 0xff, 0xff}, station::Decode::Complete, -2, {}, 4},
        {{0, 0, 0, 1}, station::Decode::TooLarge, 0, {}, 0}, // 16 MiB announced
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        station::Reply r;
        size_t used = 0;
        ASSERT_EQ(station::decodeReply(c.bytes.data(), c.bytes.size(), &r, &used), c.want) << i;
        if (c.want != station::Decode::Complete)
            continue;
        EXPECT_EQ(r.result, c.result) << i;
        EXPECT_EQ(r.data, c.data) << i;
        EXPECT_EQ(used, c.used) << i;
    }
}

TEST(RequesterText, ParseRequest) {
    struct Case {
        const char *text;
        bool ok;
        uint8_t subcmd;
        Bytes payload;
    } cases[] = {
        {"0:00", true, 0, {0}},  {"17:01020304", true, 17, {1, 2, 3, 4}},
        {"3:", true, 3, {}},     {"0x40:aAfF", true, 0x40, {0xaa, 0xff}},
        {"255:", true, 255, {}}, {"256:", false, 0, {}},
        {"-1:", false, 0, {}},   {":00", false, 0, {}},
        {"0", false, 0, {}},     {"0:0", false, 0, {}},
        {"0:zz", false, 0, {}},  {"x:00", false, 0, {}},
    };
    for (const Case &c : cases) {
        uint8_t sub = 0;
        Bytes payload;
        ASSERT_EQ(station::parseRequest(c.text, &sub, &payload), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(sub, c.subcmd) << c.text;
        EXPECT_EQ(payload, c.payload) << c.text;
    }
}

TEST(RequesterText, DumpAndText) {
    Bytes v(18);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<uint8_t>('A' + i);
    v[1] = 0x00;
    EXPECT_EQ(station::hexDump(v),
              "0000  41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |A.CDEFGHIJKLMNOP|\n"
              "0010  51 52                                            |QR|\n");
    EXPECT_FALSE(station::printableText(v));
    EXPECT_EQ(station::printableText(Bytes{'o', 'k', '\n'}), std::string("ok\n"));
    EXPECT_FALSE(station::printableText(Bytes{}));
}

// A whole session over a real abstract socket: the test plays the daemon with the platform's
// socket_local_client, the requester the server.
TEST(RequesterServer, Session) {
    std::string name = "qv_unit_" + std::to_string(getpid());
    station::Server server;
    ASSERT_EQ(server.listen(name), station::Status::Ok) << server.error();

    int daemon = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(daemon, 0);
    ASSERT_EQ(write(daemon, kDaemonHello, station::kHelloSize), 10);
    ASSERT_EQ(server.waitDaemon(5000), station::Status::Ok) << server.error();
    EXPECT_EQ(server.hello(), "ImQuilvent");
    ASSERT_TRUE(server.peer());
    EXPECT_EQ(server.peer()->pid, getpid());
    EXPECT_EQ(server.peer()->uid, getuid());

    // One request arrives as one frame in one read.
    ASSERT_EQ(server.sendRequest(0, {0}), station::Status::Ok) << server.error();
    uint8_t frame[64];
    ASSERT_EQ(read(daemon, frame, sizeof frame), 9);
    EXPECT_EQ(Bytes(frame, frame + 9), station::buildFrame(0, {0}));

    // A reply written in two pieces is still one reply; a reply of -1 has no data.
    ASSERT_EQ(write(daemon, "\x05\x00\x00\x00he", 6), 6);
    ASSERT_EQ(write(daemon, "llo\xff\xff\xff\xff", 7), 7);
    station::Reply r;
    ASSERT_EQ(server.readReply(&r, 5000), station::Status::Ok) << server.error();
    EXPECT_EQ(r.result, 5);
    EXPECT_EQ(r.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    ASSERT_EQ(server.readReply(&r, 5000), station::Status::Ok) << server.error();
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(r.data.empty());

    // Raw bytes go out as they are, e.g. a frame shorter than its header.
    ASSERT_EQ(server.send({0, 0, 0}), station::Status::Ok);
    ASSERT_EQ(read(daemon, frame, sizeof frame), 3);

    // Up to the daemon's one read; a byte more would be two requests to it: none is sent.
    uint8_t most[4096];
    ASSERT_EQ(server.sendRequest(1, Bytes(2040, 0xaa)), station::Status::Ok) << server.error();
    ASSERT_EQ(read(daemon, most, sizeof most), 2048);
    EXPECT_EQ(server.sendRequest(1, Bytes(2041, 0xaa)), station::Status::Error);
    EXPECT_EQ(server.error(), "a request frame of 2049 bytes, over the daemon's read of 2048");
    EXPECT_EQ(server.send(Bytes(65536, 0)), station::Status::Error);
    struct pollfd quiet = {daemon, POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 50), 0);
    EXPECT_TRUE(server.connected());

    // Nothing more: a short wait says time-out; a half reply and a close say closed.
    Bytes rest;
    EXPECT_EQ(server.readRaw(&rest, 64, 50), station::Status::Timeout);
    ASSERT_EQ(write(daemon, "\x02\x00\x00\x00x", 5), 5);
    close(daemon);
    EXPECT_EQ(server.readReply(&r, 5000), station::Status::Closed);
}

TEST(RequesterServer, WrongHello) {
    std::string name = "qv_unit_hello_" + std::to_string(getpid());
    station::Server server;
    ASSERT_EQ(server.listen(name), station::Status::Ok) << server.error();
    int daemon = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(daemon, 0);
    ASSERT_EQ(write(daemon, "ImSomeone!", 10), 10);
    EXPECT_EQ(server.waitDaemon(5000), station::Status::Protocol);
    EXPECT_EQ(server.hello(), "ImSomeone!");
    close(daemon);
    EXPECT_EQ(server.waitClosed(5000), station::Status::Ok);
}

TEST(RequesterServer, ExpectedPidClosesOtherConnections) {
    std::string name = "qv_unit_pid_" + std::to_string(getpid());
    station::Server server;
    ASSERT_EQ(server.listen(name), station::Status::Ok) << server.error();
    server.expectPid(getpid());
    std::vector<pid_t> refused;
    server.onRefused([&refused](const station::Peer &p) { refused.push_back(p.pid); });

    // A stray client of another process connects first and says the right hello.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t stray = fork();
    if (stray == 0) {
        int fd = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
        ssize_t w = write(fd, kDaemonHello, station::kHelloSize);
        w = write(ready[1], "x", 1);
        (void)w;
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int daemon = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(daemon, 0);
    ASSERT_EQ(write(daemon, kDaemonHello, station::kHelloSize), 10);
    EXPECT_EQ(server.waitDaemon(5000), station::Status::Ok) << server.error();
    ASSERT_TRUE(server.peer());
    EXPECT_EQ(server.peer()->pid, getpid());
    EXPECT_EQ(refused, std::vector<pid_t>{stray});
    kill(stray, SIGKILL);
    waitpid(stray, nullptr, 0);
    close(daemon);
    close(ready[0]);
    close(ready[1]);
}

// The one wait of the link, the terminal, the runner and the store: the deadline, a deadline
// already past (what is ready still counts: a look without waiting), the abort descriptor
// first, a pause on no descriptor at all.
TEST(RequesterWait, DeadlineAndAbort) {
    int data[2], quit[2];
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(pipe(quit), 0);
    int64_t start = station::waitNowMs();
    EXPECT_EQ(station::waitFor(data[0], POLLIN, start + 50, quit[0]), station::Woken::Timeout);
    EXPECT_GE(station::waitNowMs() - start, 49);
    EXPECT_EQ(station::waitLeftMs(start), 0);
    EXPECT_EQ(station::waitFor(data[0], POLLIN, start, -1), station::Woken::Timeout);

    ASSERT_EQ(write(data[1], "x", 1), 1);
    EXPECT_EQ(station::waitFor(data[0], POLLIN, start, quit[0]), station::Woken::Ready);
    EXPECT_EQ(station::waitFor(data[0], POLLIN, -1, -1), station::Woken::Ready);
    ASSERT_EQ(write(quit[1], "x", 1), 1);
    EXPECT_EQ(station::waitFor(data[0], POLLIN, -1, quit[0]), station::Woken::Aborted);
    EXPECT_EQ(station::waitFor(-1, 0, station::waitNowMs() + 10000, quit[0]),
              station::Woken::Aborted);

    start = station::waitNowMs();
    EXPECT_EQ(station::waitFor(-1, 0, start + 30, -1), station::Woken::Timeout);
    EXPECT_GE(station::waitNowMs() - start, 29);
    EXPECT_GT(station::waitLeftMs(station::waitNowMs() + 60000), 59000);
    for (int fd : {data[0], data[1], quit[0], quit[1]})
        close(fd);
}

// One meaning of blank for every trim of the station: ASCII whitespace as the C locale's isspace
// has it, at either end, and nothing else (a byte over 0x7f is no blank, whatever the locale).
TEST(Trim, BlanksAreTheCLocalesWhitespaceAtEitherEnd) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"qvrelay 0.3.1\r\n", "qvrelay 0.3.1"},
        {"\v\fERROR:  gone\f\v", "ERROR:  gone"},
        {"  two  words  ", "two  words"},
        {"\xa0word\xc2\xa0", "\xa0word\xc2\xa0"},
        {"\x1fword\x7f", "\x1fword\x7f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(station::trimmed(c.in), c.out) << '"' << c.in << '"';
}
