// The audio tests, end to end: routing and track set-up per output, the looped play buffer as
// the track's thread takes it, capture in chunks, and the permission service the media server
// checks against.
#include "daemon_fixture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <sys/wait.h>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The first argument of ask(): kAudioIN requests reach the recorder, kAudioOUT requests the
// player. In both, payload byte 0 picks the device and byte 1 the action.
constexpr uint8_t kAudioIN = 10, kAudioOUT = 11;

// One period of a sine-like wave, so it can be looped without a jump: the last sample, -1882,
// leads on to the first, 658. At 44100 frames a second, 44 samples repeat about 1002 times a
// second. As 16-bit samples they take 88 bytes in mono and 176 in stereo.
const int16_t kTone[44] = {658,    3019,   5328,   7453,   9468,   11287,  12874,  14185,  15250,
                           15950,  16418,  16470,  16274,  15634,  14728,  13584,  12016,  10321,
                           8398,   6271,   4053,   1754,   -545,   -2908,  -5214,  -7367,  -9385,
                           -11203, -12769, -14110, -15183, -15936, -16404, -16447, -16220, -15630,
                           -14824, -13630, -12088, -10442, -8517,  -6426,  -4187,  -1882};

// Appends the low 16 bits of `v`, low byte first. Negative samples come out in two's complement:
// -545 is 0xfddf and is stored as df fd.
void putLE16(Bytes *b, int v) {
    b->push_back(static_cast<uint8_t>(v & 0xff));
    b->push_back(static_cast<uint8_t>((v >> 8) & 0xff));
}

// The tone as the track must play it: 0 mono, 1 left, other right.
Bytes tone(int chl) {
    Bytes b;
    for (int s : kTone) {
        // A stereo frame is left sample, then right. For the right channel the silent sample must
        // therefore go in before the tone, for the left one after it. Mono gets neither, which
        // leaves 2 bytes a frame instead of 4.
        if (chl != 0 && chl != 1)
            putLE16(&b, 0);
        putLE16(&b, s);
        if (chl == 1)
            putLE16(&b, 0);
    }
    return b;
}

// Bytes that rise by 7 modulo 256, so they repeat only after 256 bytes and a lost, doubled or
// shifted byte shows up in a comparison. Seed 3 gives 3, 10, 17 and so on; different seeds keep
// two buffers apart.
Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

bool startsWith(const std::string &s, const std::string &prefix) {
    // A string shorter than the prefix is compared as far as it goes and counts as no match;
    // nothing is thrown.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Adds views of the simulated media server's call log to the daemon fixture. Only newCalls() moves
// a position in that log, kept in calls_; checks() and deliveries() read the whole log again, so
// they may be mixed with newCalls() in any order.
class AudioTest : public DaemonTest {
  protected:
    // The media server's calls since the last call, without the permission checks (and, when
    // `deliveries` is false, without the track's deliveries).
    Lines newCalls(bool deliveries = false) {
        Lines out;
        // The lines are taken before they are filtered, so the ones skipped here are used up too:
        // a later newCalls(true) won't bring back deliveries that this call left out.
        for (const std::string &line : calls_.take(hs.simCalls("audio"))) {
            if (startsWith(line, "checkPermission") ||
                (!deliveries && startsWith(line, "track deliver")))
                continue;
            out.push_back(line);
        }
        return out;
    }
    Lines checks() {
        Lines out;
        for (const auto &l : hs.simCalls("audio"))
            if (startsWith(l, "checkPermission"))
                out.push_back(l);
        return out;
    }
    // The sizes of the deliveries since the track's last start.
    std::vector<int> deliveries() {
        std::vector<int> out;
        for (const auto &l : hs.simCalls("audio")) {
            // Only a start that succeeded matches exactly. A refused one is logged as "track start
            // -> -38" and leaves the sizes gathered so far in place.
            if (l == "track start")
                out.clear();
            else if (startsWith(l, "track deliver "))
                out.push_back(std::stoi(l.substr(14)));
        }
        return out;
    }
    // What the track played since its last start, once it holds at least `n` bytes.
    Bytes played(size_t n) {
        Bytes b;
        // Each poll reads the file afresh, so `b` ends as the last state seen and may hold more
        // than `n` bytes, cut anywhere in the loop. Callers therefore build the expected bytes
        // from the size they got. On a time-out the test is marked failed but goes on with the
        // short result.
        EXPECT_TRUE(waitUntil([&] {
            b = bytesOf(hs.readSim("audio", "track.pcm"));
            return b.size() >= n;
        })) << b.size();
        return b;
    }
    int result(uint8_t sub, const Bytes &payload) { return ask(sub, payload).result; }

    FreshLines calls_;
};

// `loop` repeated to fill `n` bytes.
Bytes repeated(const Bytes &loop, size_t n) {
    Bytes b;
    // Whole copies are added until there is enough, and the surplus is cut off: 88 bytes repeated
    // to 200 makes three copies, 264 bytes, then a cut. `loop` must not be empty when `n` is above
    // 0, or this would not end.
    while (b.size() < n)
        b.insert(b.end(), loop.begin(), loop.end());
    b.resize(n);
    return b;
}

TEST_F(AudioTest, ToneRoutesEachOutputAndPlaysInALoop) {
    // Two lists, because the output in use must not be among those switched off: the headphone
    // cases switch 0x8 on, so their list leaves it out.
    const Lines unavailable4 = {"setDeviceConnectionState 0x4 0 '' -> 0",
                                "setDeviceConnectionState 0x8 0 '' -> 0",
                                "setDeviceConnectionState 0x1000000 0 '' -> 0",
                                "setDeviceConnectionState 0x2000000 0 '' -> 0"};
    const Lines unavailable3 = {"setDeviceConnectionState 0x4 0 '' -> 0",
                                "setDeviceConnectionState 0x1000000 0 '' -> 0",
                                "setDeviceConnectionState 0x2000000 0 '' -> 0"};
    // Puts the routing calls in the order they must be logged: cache cleared, phone state, the
    // other outputs off, the chosen one on, forced use last. A null `phone` means that no phone
    // state call is expected, as for the headphone.
    auto routing = [](const char *phone, const Lines &off, const char *on, const char *force) {
        Lines l{"clearAudioConfigCache"};
        if (phone)
            l.push_back(phone);
        l.insert(l.end(), off.begin(), off.end());
        l.push_back(on);
        l.push_back(force);
        return l;
    };
    // Codes 7 and 255 must route just as 2 does, so the headphone is also what unknown output
    // codes get. Channel 0 asks for mask 0x1; 1 and 9 both ask for 0x3, as left and right alike
    // are stereo with one side silent.
    const struct {
        const char *name;
        uint8_t outDev, chl;
        Lines routing;
        int stream;
        const char *mask;
    } cases[] = {
        {"speaker mono", 0, 0,
         routing("setPhoneState 0 -> 0", unavailable4, "setDeviceConnectionState 0x2 1 '' -> 0",
                 "setForceUse 1 1 -> 0"),
         3, "0x1"},
        {"earpiece left", 1, 1,
         routing("setPhoneState 3 -> 0", unavailable4, "setDeviceConnectionState 0x1 1 '' -> 0",
                 "setForceUse 0 0 -> 0"),
         3, "0x3"},
        {"headphone right", 2, 9,
         routing(nullptr, unavailable3, "setDeviceConnectionState 0x8 1 '' -> 0",
                 "setForceUse 1 0 -> 0"),
         1, "0x3"},
        {"code 7 headphone left", 7, 1,
         routing(nullptr, unavailable3, "setDeviceConnectionState 0x8 1 '' -> 0",
                 "setForceUse 1 0 -> 0"),
         1, "0x3"},
        {"code 255 headphone mono", 255, 0,
         routing(nullptr, unavailable3, "setDeviceConnectionState 0x8 1 '' -> 0",
                 "setForceUse 1 0 -> 0"),
         1, "0x1"},
    };
    hs.withAudio();
    start();
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Uses up what the case before logged, its deliveries included, so that the next
        // newCalls() starts with this request.
        newCalls();
        ASSERT_EQ(ask(kAudioOUT, {c.outDev, 1, c.chl}).result, 0);
        Lines calls = newCalls();
        // The player of the case before is stopped and released first.
        Lines closing = first ? Lines{} : Lines{"track stop", "track flush", "track destroy"};
        first = false;
        Lines expected = closing;
        expected.insert(expected.end(), c.routing.begin(), c.routing.end());
        expected.push_back("getMinFrameCount stream=" + std::to_string(c.stream) +
                           " rate=44100 -> 0 frames=1024");
        // The server reports a minimum of 1024 frames, yet the track is set up with 2048. A
        // minimum above that is kept, which TrackFailuresAnswerMinusOne checks with 4096.
        expected.push_back("track set stream=" + std::to_string(c.stream) +
                           " rate=44100 format=1 mask=" + c.mask +
                           " frames=2048 flags=0 callback=1 user=1 notify=0 shared=0 java=0 "
                           "session=0 transfer=0 offload=0 uid=-1 -> 0");
        expected.push_back("track start");
        // Must hold before the resize below, which would otherwise fill a short list with empty
        // strings. The resize drops whatever was logged after the start.
        ASSERT_GE(calls.size(), expected.size());
        calls.resize(expected.size());
        EXPECT_EQ(calls, expected);
        Bytes loop = tone(c.chl);
        // Three loops, 264 bytes in mono or 528 in stereo, take the comparison over the seam
        // between the end and the start of the loop at least twice.
        Bytes got = played(3 * loop.size());
        EXPECT_EQ(got, repeated(loop, got.size()));
        EXPECT_EQ(deliveries()[0], static_cast<int>(loop.size()));
    }
    EXPECT_EQ(ask(kAudioOUT, {0, 3, 0}).result, 0);
    EXPECT_TRUE(waitUntil([&] {
        Lines l = hs.simCalls("audio");
        // The search also guards back(): it finds nothing in an empty list, and the second half is
        // then not evaluated.
        return std::find(l.rbegin(), l.rend(), "track destroy") != l.rend() &&
               l.back() == "track destroy";
    }));
}

TEST_F(AudioTest, ModeLinesGoToLogcatOnly) {
    hs.withAudio("mic_unused 0\n");
    // 8192 bytes are thrown away when the recorder opens, and the 1600 after them are the capture.
    // That makes the "retunnum = 1600" looked for below, and 400 the size of chunk 0.
    hs.writeSim("audio", "mic.pcm", std::string(8192 + 1600, 'x'));
    start();
    ASSERT_EQ(ask(0, {1}).result, 0); // mirror on
    ASSERT_EQ(ask(kAudioOUT, {0, 1, 0}).result, 0);
    ASSERT_EQ(ask(kAudioIN, {0, 1}).result, 0);
    ASSERT_EQ(ask(kAudioIN, {0, 3, 0}).result, 400);
    for (const char *text : {"audPlayerPlay sPlaySync is false", "retunnum = 1600"}) {
        SCOPED_TRACE(text);
        int found = 0;
        for (const auto &r : hs.log())
            if (r.text == text) {
                EXPECT_EQ(r.prio, 'E');
                found++;
            }
        EXPECT_EQ(found, 1);
        EXPECT_EQ(hs.readFile("/data/quilvnt.log").find(text), std::string::npos);
    }
    // Shows that the mirror file does receive the player's other lines. Without this, the two
    // absences checked above would also hold if mirroring were not working at all.
    EXPECT_NE(hs.readFile("/data/quilvnt.log").find("D audPlayerOpen(): setForceUse: status = 0"),
              std::string::npos);
}

TEST_F(AudioTest, LoopIsCutIntoTheChunksTheTrackAsksFor) {
    // A delivery stops at the end of the loop instead of wrapping round. The 88 byte mono loop
    // fits whole into a request for 200; the 176 byte stereo loop goes out as 64 + 64 + 48, or as
    // 100 + 76.
    const struct {
        uint8_t chl;
        int chunk;
        std::vector<int> sizes; // the first deliveries
    } cases[] = {
        {0, 200, {88, 88, 88, 88}},
        {1, 64, {64, 64, 48, 64, 64, 48}},
        {9, 100, {100, 76, 100, 76}},
    };
    hs.withAudio();
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chunk);
        // The simulator's settings change while the daemon keeps running. The tone request that
        // follows opens a new player, whose track takes the new chunk size.
        hs.withAudio("chunk_bytes " + std::to_string(c.chunk) + "\nperiod_ms 2\n");
        ASSERT_EQ(ask(kAudioOUT, {0, 1, c.chl}).result, 0);
        ASSERT_TRUE(waitUntil([&] { return deliveries().size() >= c.sizes.size(); }));
        std::vector<int> got = deliveries();
        got.resize(c.sizes.size());
        EXPECT_EQ(got, c.sizes);
        // 704 bytes are four stereo loops or eight mono ones, so the short chunk at the end of a
        // loop is followed by its beginning several times.
        Bytes b = played(4 * 176);
        EXPECT_EQ(b, repeated(tone(c.chl), b.size()));
    }
}

// Late callbacks through the handlers: a tone replaced by PCM and stopped while a callback is
// under way. Each request closes the player first, whose track ends its thread before the
// play buffer goes; the new loop plays alone.
TEST_F(AudioTest, LateCallbackMeetsTheReplacedBuffer) {
    hs.withAudio("late_callback_ms 150\nperiod_ms 0\nchunk_bytes 64\n");
    start();
    for (uint8_t chl : {0, 1, 9}) {
        SCOPED_TRACE(int(chl));
        ASSERT_EQ(ask(kAudioOUT, {0, 1, chl}).result, 0);
        // Two chunks of 64 bytes are enough to know that the track is running. They end inside a
        // loop: for mono, 40 bytes into the second one.
        Bytes b = played(128);
        EXPECT_EQ(b, repeated(tone(chl), b.size()));
        // Replaced while a late callback is under way, then stopped and freed likewise.
        ASSERT_EQ(ask(kAudioOUT, {0, 2, 0, 1, 2, 3, 4}).result, 0);
        // The payload's four PCM bytes are two mono frames and make up the whole loop. A single
        // byte of the tone left over from the old buffer would break the comparison below.
        Bytes p = played(8); // 4-byte deliveries
        EXPECT_EQ(p, repeated({1, 2, 3, 4}, p.size()));
        ASSERT_EQ(ask(kAudioOUT, {0, 3, 0}).result, 0);
    }
}

// The loop replaced in place (no close between, so the track's thread lives on): a late
// callback runs after the track reported itself stopped, while the buffer is freed and
// replaced. Under the sanitizers an unlocked hand-over ends the program with an error.
TEST_F(AudioTest, LoopReplacedInPlaceWithLateCallbacks) {
    // The callback is 300 ms late and the probe waits 400 ms between loops, so each late callback
    // falls into the life of the loop that follows, and that loop still has time to play.
    hs.withAudio("late_callback_ms 300\nperiod_ms 0\nchunk_bytes 16\n");
    // The raw wait status is compared, so an end by a signal fails here just as a non-zero exit
    // status does.
    EXPECT_EQ(hs.runInRoot(QV_AUDIO_PROBE_BIN, {"replace", "6", "400"}), 0);
    Lines calls = hs.simCalls("audio");
    // Six starts but a single destroy: the same track served all the loops, which is what sets
    // this apart from the handlers' way of closing first.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "track start"), 6);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "track destroy"), 1);
    // Whatever the last loop delivered came from it alone.
    Bytes last = bytesOf(hs.readSim("audio", "track.pcm"));
    EXPECT_FALSE(last.empty());
    // The probe fills loop i with i + 1, so the sixth and last one holds only sixes.
    EXPECT_EQ(last, Bytes(last.size(), 6));
}

// Push mode: the PCM is written through obtained buffers until none is left; time-outs are
// asked again, any other status ends the write with -1.
TEST_F(AudioTest, PushModeWritesThroughObtainedBuffers) {
    // The probe's status is the negated result, so 1 stands for -1. With 1001 bytes in mono the
    // odd last byte is half a sample and is left out, yet the play still counts as a success.
    const struct {
        const char *config;
        int bytes, chl;
        int status;     // the probe's exit status: minus audPlayerPlay's result
        size_t written; // bytes that reached the track
        int timeouts;
    } cases[] = {
        {"chunk_bytes 256\n", 1000, 1, 0, 1000, 0},
        {"chunk_bytes 256\nobtain_timeouts 2\n", 600, 0, 0, 600, 2},
        {"chunk_bytes 256\n", 1001, 0, 0, 1000, 0}, // no half sample
        {"obtain_status -32\n", 100, 0, 1, 0, 0},
        {"track_start_status -38\n", 100, 0, 1, 0, 0}, // the start refused: nothing written
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        hs.withAudio(c.config);
        // The counts below go over the whole log, so it has to be empty before each run.
        hs.writeSim("audio", "calls", "");
        int status = hs.runInRoot(QV_AUDIO_PROBE_BIN,
                                  {"push", std::to_string(c.bytes), std::to_string(c.chl)});
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        Bytes got = bytesOf(hs.readSim("audio", "track.pcm"));
        // The same values the probe generates: the index modulo 256, starting again at 0 after
        // 255.
        Bytes want(c.written);
        for (size_t i = 0; i < want.size(); i++)
            want[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(got, want);
        Lines calls = hs.simCalls("audio");
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string &l) { return l.find("-> -110") != l.npos; }),
                  c.timeouts);
        EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                               [](const std::string &l) {
                                   // No callback and no user pointer tell push mode from the
                                   // looped mode, which sets callback=1 user=1. The row with the
                                   // refused start must show this line as well, because the track
                                   // is set up before it is started.
                                   return startsWith(l, "track set") &&
                                          l.find(" callback=0 user=0 ") != l.npos &&
                                          l.find(" transfer=0 ") != l.npos;
                               }),
                  calls.end());
    }
    EXPECT_GE(hs.countLog("audPlayerPlay(): obtained buffer size = 256"), 1);
    // The size logged is what was still to be written: all 100 bytes, since the first attempt to
    // obtain a buffer already fails.
    EXPECT_EQ(hs.countLog("audPlayerPlay(): cannot write to AudioTrack: size = 100"), 1);
    EXPECT_EQ(hs.countLog("audPlayerPlay(): start error: status = -38"), 1);
    EXPECT_GE(hs.countLog("audPlayerPlay sPlaySync is true"), 4);
}

TEST_F(AudioTest, OpenWhileOpenAndPlayWhileClosed) {
    hs.withAudio();
    int status = hs.runInRoot(QV_AUDIO_PROBE_BIN, {"reopen"});
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 means that the second open answered 0: opening an open player counts as a success
    // and changes nothing.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(hs.countLog("audPlayerOpen(): already opend!"), 1);
    // Routing, track and mode untouched by the second open.
    Lines calls = hs.simCalls("audio");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "clearAudioConfigCache"), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string &l) { return startsWith(l, "track set"); }),
              1);
    // This is the forced use of the headphone, which the second open asks for. Its absence shows
    // that the speaker routing stayed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setForceUse 1 0 -> 0"), 0);

    status = hs.runInRoot(QV_AUDIO_PROBE_BIN, {"closedplay"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(hs.countLog("!!!!!!!! audPlayerPlay(), line: "), 1);
}

TEST_F(AudioTest, PcmFromTheRequestPlaysInWholeFrames) {
    // A mono frame is 2 bytes and a stereo frame 4, and a remainder is dropped: 2037 becomes 2036
    // in stereo, 5 becomes 4 in mono. Channel 7 counts as stereo, so 7 bytes shrink to one frame
    // of 4.
    const struct {
        uint8_t chl;
        size_t sent, loop; // PCM bytes sent, bytes of the loop played
    } cases[] = {
        // A request frame is one read of at most 2048 bytes: 2037 PCM bytes at most.
        {1, 2000, 2000},
        {1, 2037, 2036},
        {0, 5, 4},
        {7, 7, 4},
    };
    hs.withAudio();
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        // The size doubles as the seed, so each case has content of its own and bytes left from
        // the case before would be noticed.
        Bytes pcm = pattern(c.sent, static_cast<int>(c.sent));
        Bytes payload{0, 2, c.chl};
        payload.insert(payload.end(), pcm.begin(), pcm.end());
        ASSERT_EQ(ask(kAudioOUT, payload).result, 0);
        Bytes loop(pcm.begin(), pcm.begin() + static_cast<long>(c.loop));
        Bytes got = played(2 * c.loop);
        EXPECT_EQ(got, repeated(loop, got.size()));
        // No chunk size is set here, so each delivery carries the whole loop. An incomplete frame
        // that had been kept would make these sizes too large.
        for (int size : deliveries())
            EXPECT_EQ(size, static_cast<int>(c.loop));
    }
}

TEST_F(AudioTest, PcmWithoutAWholeFrameLeavesThePlayerSilent) {
    const struct {
        uint8_t chl;
        // No bytes at all, half a mono sample, and three bytes of a four byte stereo frame: each
        // rounds down to nothing to play.
        Bytes pcm;
    } cases[] = {{0, {}}, {0, {0x11}}, {1, {0x11, 0x22, 0x33}}};
    hs.withAudio();
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pcm.size());
        ASSERT_EQ(ask(kAudioOUT, {0, 1, 0}).result, 0);
        // Waits until the tone has really sounded, so there is a running player for the next
        // request to close.
        played(88);
        newCalls();
        // Asks for output 1 while output 0 is in use, so a routing change would show up among the
        // calls.
        Bytes payload{1, 2, c.chl};
        payload.insert(payload.end(), c.pcm.begin(), c.pcm.end());
        EXPECT_EQ(ask(kAudioOUT, payload).result, -1);
        // Closed, and no routing change.
        EXPECT_EQ(newCalls(), (Lines{"track stop", "track flush", "track destroy"}));
    }
    // Too short for its header: the dispatch answers.
    expectFailureOnly(kAudioOUT, {0, 2});
    // Stop when nothing plays, and an action that does nothing.
    EXPECT_EQ(ask(kAudioOUT, {0, 3, 0}).result, 0);
    EXPECT_EQ(ask(kAudioOUT, {0, 7, 0}).result, 0);
    // Neither request may reach the media server: the last case has already closed the player.
    EXPECT_EQ(newCalls(), Lines{});
}

TEST_F(AudioTest, TrackFailuresAnswerMinusOne) {
    const struct {
        const char *config;
        const char *log;
        bool setCalled;
    } cases[] = {
        {"min_frame_count_status -22\n", "getMinFrameCount error: status = -22", false},
        {"track_set_status -12\n", "set error: status = -12", true},
    };
    hs.withAudio();
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        hs.withAudio(c.config);
        newCalls();
        EXPECT_EQ(ask(kAudioOUT, {0, 1, 0}).result, -1);
        EXPECT_EQ(hs.countLog(c.log), 1);
        Lines calls = newCalls();
        ASSERT_FALSE(calls.empty());
        // The track is released at once: the player is closed again.
        EXPECT_EQ(calls.back(), "track destroy");
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string &l) { return startsWith(l, "track set"); }),
                  c.setCalled ? 1 : 0);
    }
    // A larger minimum frame count is kept.
    hs.withAudio("min_frame_count 4096\n");
    // The same daemon opens a player again after two failures, so neither of them left it marked
    // as open.
    EXPECT_EQ(ask(kAudioOUT, {0, 1, 0}).result, 0);
    EXPECT_GE(hs.countLog("default min frame count = 4096"), 1);
    Lines calls = newCalls();
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [](const std::string &l) {
                               return startsWith(l, "track set stream=3 rate=44100 format=1 "
                                                    "mask=0x1 frames=4096 ");
                           }),
              calls.end());
}

TEST_F(AudioTest, RefusedStartAnswersMinusOneWithItsStatusLogged) {
    hs.withAudio("track_start_status -38\n");
    start();
    for (const Bytes &payload : {Bytes{0, 1, 0}, Bytes{0, 2, 1, 1, 2, 3, 4}}) {
        SCOPED_TRACE(payload[1]);
        EXPECT_EQ(ask(kAudioOUT, payload).result, -1);
        // Deliveries are asked for here. With the default they would be filtered out, and the
        // count of 0 below would hold whatever happened.
        Lines calls = newCalls(true);
        EXPECT_NE(std::find(calls.begin(), calls.end(), "track start -> -38"), calls.end());
        EXPECT_EQ(
            std::count_if(calls.begin(), calls.end(),
                          [](const std::string &l) { return startsWith(l, "track deliver"); }),
            0);
    }
    int logged = 0;
    for (const auto &rec : hs.log())
        if (rec.text.find("audPlayerPlay(): start error: status = -38") != std::string::npos) {
            EXPECT_EQ(rec.prio, 'E');
            logged++;
        }
    // One line for each of the two requests, the tone and the PCM.
    EXPECT_EQ(logged, 2);
    // Once the media server takes the start again, the next tone plays.
    hs.withAudio();
    EXPECT_EQ(ask(kAudioOUT, {0, 1, 0}).result, 0);
    Bytes got = played(176);
    EXPECT_EQ(got, repeated(tone(0), got.size()));
}

TEST_F(AudioTest, CaptureComesInChunksAfterTheDiscardedStart) {
    Bytes discarded = pattern(8192, 1);
    Bytes capture = pattern(1600, 3);
    Bytes mic = discarded;
    mic.insert(mic.end(), capture.begin(), capture.end());
    hs.withAudio();
    hs.writeSim("audio", "mic.pcm", std::string(mic.begin(), mic.end()));
    start();

    expectFailureOnly(kAudioIN, {0, 3, 0}); // nothing opened yet
    EXPECT_EQ(ask(kAudioIN, {0, 1}).result, 0);
    EXPECT_EQ(ask(kAudioIN, {0, 2}).result, 0);
    const struct {
        uint8_t index;
        size_t bytes;
        const char *line;
    } chunks[] = {{0, 400, "ret = 1600"}, {1, 400, "ret = 1200"}, {2, 400, "ret = 800"},
                  {3, 400, "ret = 400"},  {4, 0, "ret = 0"},      {200, 0, "ret = -78400"}};
    for (const auto &c : chunks) {
        SCOPED_TRACE(int(c.index));
        station::Reply r = ask(kAudioIN, {0, 3, c.index});
        EXPECT_EQ(r.result, static_cast<int>(c.bytes));
        Bytes want(capture.begin() + std::min<long>(400L * c.index, 1600),
                   capture.begin() + std::min<long>(400L * c.index + long(c.bytes), 1600));
        EXPECT_EQ(r.data, want);
        EXPECT_GE(hs.countLog(c.line), 1);
    }
    EXPECT_EQ(hs.countLog("index = 200"), 1);
    // The discarded start went in four reads of 2048 bytes, then the capture in one.
    Lines reads;
    for (const auto &l : hs.simCalls("audio"))
        if (startsWith(l, "record read"))
            reads.push_back(l);
    EXPECT_EQ(reads, (Lines{"record read 2048 -> 2048", "record read 2048 -> 2048",
                            "record read 2048 -> 2048", "record read 2048 -> 2048",
                            "record read 1600 -> 1600"}));
    EXPECT_GE(hs.countLog("retunnum = 1600"), 1);

    // The capture is used up: a new one reads nothing and fails; later chunks keep the old.
    EXPECT_EQ(ask(kAudioIN, {0, 3, 0}).result, -1);
    EXPECT_EQ(ask(kAudioIN, {0, 3, 1}).data, Bytes(capture.begin() + 400, capture.begin() + 800));
    EXPECT_EQ(ask(kAudioIN, {0, 4}).result, 0);
    EXPECT_EQ(ask(kAudioIN, {0, 2}).result, -1);
    expectFailureOnly(kAudioIN, {0, 0});
    expectFailureOnly(kAudioIN, {0, 5});
    expectFailureOnly(kAudioIN, {0, 3}); // no index
}

TEST_F(AudioTest, EachMicrophoneIsRoutedAndAFailedOpenIsReportedLater) {
    // Device 0 needs no routing call, 1 and 2 each switch their own input on, and 2 also records
    // from another source. The unknown code 5 is given up before any set-up, with the recorder
    // only released.
    const struct {
        uint8_t indev;
        const char *config;
        int state; // action 2's answer
        Lines calls;
    } cases[] = {
        {0,
         "",
         0,
         {"record set source=1 rate=16000 format=1 mask=0x10 frames=2048 callback=0 user=0 "
          "notify=0 java=0 session=0 transfer=0 flags=0 -> 0",
          "record start 0 0"}},
        {1,
         "",
         0,
         {"setDeviceConnectionState 0x80000010 1 '' -> 0",
          "record set source=1 rate=16000 format=1 mask=0x10 frames=2048 callback=0 user=0 "
          "notify=0 java=0 session=0 transfer=0 flags=0 -> 0",
          "record start 0 0"}},
        {2,
         "",
         0,
         {"setDeviceConnectionState 0x80000080 1 '' -> 0",
          "record set source=5 rate=16000 format=1 mask=0x10 frames=2048 callback=0 user=0 "
          "notify=0 java=0 session=0 transfer=0 flags=0 -> 0",
          "record start 0 0"}},
        {5, "", -1, {"record destroy"}},
        {0,
         "record_set_status -22\n",
         -1,
         {"record set source=1 rate=16000 format=1 mask=0x10 frames=2048 callback=0 user=0 "
          "notify=0 java=0 session=0 transfer=0 flags=0 -> -22",
          "record destroy"}},
    };
    hs.withAudio();
    hs.writeSim("audio", "mic.pcm", std::string(9000, 'x'));
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.indev));
        hs.withAudio(c.config);
        // Closes the recorder of the row before. Its calls are then used up by newCalls(), so the
        // list checked below begins with this row's open.
        EXPECT_EQ(ask(kAudioIN, {0, 4}).result, 0);
        newCalls();
        // The open answers 0 even in the rows where it fails; the failure shows only in the answer
        // to action 2 below.
        EXPECT_EQ(ask(kAudioIN, {c.indev, 1}).result, 0);
        Lines calls;
        // The reads that discard the start of the recording belong to a successful open but are
        // not part of the routing and set-up compared here.
        for (const auto &l : newCalls())
            if (!startsWith(l, "record read"))
                calls.push_back(l);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(ask(kAudioIN, {0, 2}).result, c.state);
        if (c.state < 0) {
            EXPECT_EQ(ask(kAudioIN, {0, 3, 1}).result, -1);
        }
    }
}

TEST_F(AudioTest, DaemonRegistersItsPermissionServiceOnce) {
    hs.withAudio("mic_unused 0\n");
    hs.writeSim("audio", "mic.pcm", std::string(9000, 'x'));
    start();
    EXPECT_EQ(ask(kAudioOUT, {0, 1, 0}).result, 0);
    EXPECT_EQ(ask(kAudioOUT, {1, 1, 0}).result, 0);
    EXPECT_EQ(ask(kAudioIN, {0, 1}).result, 0);
    EXPECT_EQ(ask(kAudioIN, {0, 2}).result, 0);
    EXPECT_EQ(hs.countLog("permInstallService(): !! permission service is null !!"), 1);
    // Two player opens and one recorder open each go through the installation, but only the first
    // finds no service and adds one. That is why the null line and addService appear once and this
    // line three times.
    EXPECT_EQ(hs.countLog("[ permInstallService ++ ]"), 3);
    EXPECT_EQ(hs.simCalls("servicemanager"), Lines{"addService permission allowIsolated=0"});
    // Every check reached the daemon's controller with the daemon's pid, and was granted.
    std::string pid = std::to_string(hs.daemonPid());
    Lines all = checks();
    // Without this the two loops below would pass on an empty list.
    ASSERT_FALSE(all.empty());
    for (const auto &l : all)
        EXPECT_NE(l.find(" pid=" + pid + " "), std::string::npos) << l;
    for (const auto &l : all)
        EXPECT_EQ(l.substr(l.size() - 4), "-> 1") << l;
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "checkPermission android.permission.RECORD_AUDIO pid=" + pid +
                            " uid=" + std::to_string(getuid()) + " -> 1"),
              all.end());
    // As many lines in the daemon's log as checks in the server's: none was answered anywhere
    // else.
    EXPECT_EQ(hs.countLog("checkPermission(): checkPermission: pid = " + pid + ", uid = "),
              static_cast<int>(all.size()));
}

TEST_F(AudioTest, FrameworkPermissionServiceIsUsedWhenListed) {
    hs.withAudio();
    hs.listServices({"permission"});
    hs.writeSim("audio", "mic.pcm", std::string(9000, 'x'));
    start();
    EXPECT_EQ(ask(kAudioOUT, {0, 1, 0}).result, 0);
    EXPECT_EQ(ask(kAudioIN, {0, 1}).result, 0);
    EXPECT_EQ(ask(kAudioIN, {0, 2}).result, 0);
    EXPECT_EQ(hs.countLog("!! permission service is null !!"), 0);
    EXPECT_EQ(hs.countLog("checkPermission(): "), 0);
    // With a permission service already listed, the daemon adds none of its own, and its
    // controller is never asked.
    EXPECT_EQ(hs.simCalls("servicemanager"), Lines{});
    EXPECT_GE(hs.countLog("setForceUse: status = 0"), 1);
}

TEST_F(AudioTest, OtherCallersAreRefused) {
    // The media server now presents pid 1 as the caller instead of the daemon's, and the daemon's
    // own permission service turns that down.
    hs.withAudio("caller_pid 1\n");
    hs.writeSim("audio", "mic.pcm", std::string(9000, 'x'));
    start();
    // Routing refused: only logged, the tone still plays.
    EXPECT_EQ(ask(kAudioOUT, {0, 1, 0}).result, 0);
    EXPECT_GE(hs.countLog("setDeviceStateIsConnection: status = -1"), 1);
    EXPECT_GE(hs.countLog("setForceUse: status = -1"), 1);
    // One full mono loop has to come out although the routing calls were refused.
    played(88);
    // The recorder can't be had.
    EXPECT_EQ(ask(kAudioIN, {0, 1}).result, 0);
    // As with the other failed opens, the request itself answers 0 and the refusal shows up only
    // here.
    EXPECT_EQ(ask(kAudioIN, {0, 2}).result, -1);
    EXPECT_GE(hs.countLog("audRcrderOpen(): set error: status = -1"), 1);
    EXPECT_GE(hs.countLog("checkPermission(): checkPermission: pid = 1, uid = "), 1);
    for (const auto &l : checks())
        EXPECT_EQ(l.substr(l.size() - 4), "-> 0") << l;
}

} // namespace
