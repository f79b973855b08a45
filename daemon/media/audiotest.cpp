// The audio tests: a test tone or the requester's PCM through one output, and a short capture
// from one microphone handed over in chunks.
#include "media/audiotest.h"

#include "core/log.h"
#include "media/audio.h"

#include <string.h>

namespace {

enum AudioOutAction : uint8_t {
    kOutTone = 1,
    kOutPcm = 2,
    kOutStop = 3,
};
enum AudioInAction : uint8_t {
    kInOpen = 1,
    kInState = 2,
    kInFetch = 3,
    kInClose = 4,
};

constexpr int kOutHeader = 3; // device, action, channels: the PCM follows
constexpr uint32_t kPlayRate = 44100;
constexpr uint32_t kCaptureRate = 16000;
constexpr int kCaptureSize = 1600; // 50 ms of 16-bit mono at 16000 Hz
constexpr int kChunkSize = 400;
constexpr int kBytesPerSample = 2;

const PayloadNeed kAudioOutNeeds[] = {
    {kOutTone, 3}, // device, action, channels
    {kOutPcm, 3},  // device, action, channels; the PCM after them is checked by the handler
    {kOutStop, 2},
};
const PayloadNeed kAudioInNeeds[] = {
    {kInOpen, 2},  // device, action
    {kInFetch, 3}, // device (logged only), action, index
};

// One cycle of a 1000 Hz sine at 44100 Hz, 44 signed 16-bit samples, peak about half of full
// scale; as a loop it sounds at 1002.27 Hz.
// clang-format off
#define TONE_SAMPLES(X)                                                                            \
    X(658)    X(3019)   X(5328)   X(7453)   X(9468)   X(11287)  X(12874)  X(14185)  X(15250)     \
    X(15950)  X(16418)  X(16470)  X(16274)  X(15634)  X(14728)  X(13584)  X(12016)  X(10321)     \
    X(8398)   X(6271)   X(4053)   X(1754)   X(-545)   X(-2908)  X(-5214)  X(-7367)  X(-9385)     \
    X(-11203) X(-12769) X(-14110) X(-15183) X(-15936) X(-16404) X(-16447) X(-16220) X(-15630)    \
    X(-14824) X(-13630) X(-12088) X(-10442) X(-8517)  X(-6426)  X(-4187)  X(-1882)
// clang-format on

#define LE16(s) uint8_t((s)&0xff), uint8_t(((s) >> 8) & 0xff)
#define MONO(s) LE16(s),
#define LEFT(s) LE16(s), 0, 0,
#define RIGHT(s) 0, 0, LE16(s),

// Little-endian: the samples; stereo frames with the sample left and silence right; and the
// other way round.
const uint8_t kToneMono[] = {TONE_SAMPLES(MONO)};
const uint8_t kToneLeft[] = {TONE_SAMPLES(LEFT)};
const uint8_t kToneRight[] = {TONE_SAMPLES(RIGHT)};
static_assert(sizeof(kToneMono) == 88 && sizeof(kToneLeft) == 176 && sizeof(kToneRight) == 176,
              "tone tables");

#undef MONO
#undef LEFT
#undef RIGHT
#undef LE16
#undef TONE_SAMPLES

// The last audRcrderOpen's result (0 open and capturing), -1 when closed.
int sRecordState = -1;
// The most recent capture.
uint8_t sCapture[kCaptureSize];

// Closes the player, then opens it for 44100 Hz in callback mode and plays `size` bytes.
int playLoop(int outDev, int chl, const uint8_t *pcm, int size) {
    if (audPlayerOpen(outDev, kPlayRate, chl, 0) < 0)
        return -1;
    return audPlayerPlay(pcm, size) < 0 ? -1 : 0;
}

} // namespace

const PayloadRule kAudioOutPayload = PAYLOAD_RULE(1, kAudioOutNeeds);
const PayloadRule kAudioInPayload = PAYLOAD_RULE(1, kAudioInNeeds);

int testAudioOUT(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    int outDev = data[0];
    // Read by actions 1 and 2 only; logged as 0 when absent.
    int chl = data_len > 2 ? data[2] : 0;
    INFMSG("out = %d, act = %d, chl = %d\n", outDev, data[1], chl);
    int ret = 0;
    switch (data[1]) {
    case kOutTone: {
        const uint8_t *tone = kToneRight;
        int size = sizeof(kToneRight);
        if (chl == 0) {
            tone = kToneMono;
            size = sizeof(kToneMono);
        } else if (chl == 1) {
            tone = kToneLeft;
            size = sizeof(kToneLeft);
        }
        LOGCAT_ERR("testAudioOUT: tone, %s", chl == 0 ? "mono" : chl == 1 ? "left" : "right");
        audPlayerClose();
        ret = playLoop(outDev, chl, tone, size);
        break;
    }
    case kOutPcm: {
        int bytes = data_len - kOutHeader;
        LOGCAT_ERR("testAudioOUT: pcm, %d bytes", bytes);
        audPlayerClose();
        // Whole frames only: a short delivery must never split a frame, and a loop without a
        // frame would have the track's thread spin on empty deliveries.
        int frameSize = kBytesPerSample * (chl == 0 ? 1 : 2);
        bytes = bytes < 0 ? 0 : bytes - bytes % frameSize;
        if (bytes == 0) {
            ret = -1;
            break;
        }
        ret = playLoop(outDev, chl, data + kOutHeader, bytes);
        break;
    }
    case kOutStop:
        audPlayerClose();
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}

int testAudioIN(const uint8_t *data, int data_len, uint8_t *rsp, int rsp_size) {
    FUN_ENTER;
    LOGCAT_ERR("testAudioIN: data[0] = %d", data[0]);
    int ret = -1;
    switch (data[1]) {
    case kInOpen:
        audRcrderClose();
        sRecordState = audRcrderOpen(data[0], kCaptureRate);
        ret = 0;
        break;
    case kInState:
        ret = sRecordState < 0 ? -1 : 0;
        break;
    case kInFetch: {
        int index = data[2];
        INFMSG("index = %d\n", index);
        if (sRecordState < 0)
            break;
        if (index == 0 && audRcrderRecord(sCapture, kCaptureSize) < 0)
            break;
        int n = kCaptureSize - kChunkSize * index;
        INFMSG("ret = %d\n", n);
        if (n > kChunkSize)
            n = kChunkSize;
        if (n <= 0) {
            ret = 0;
            break;
        }
        if (n > rsp_size)
            n = rsp_size;
        memcpy(rsp, sCapture + kChunkSize * index, static_cast<size_t>(n));
        ret = n;
        break;
    }
    case kInClose:
        audRcrderClose();
        sRecordState = -1;
        ret = 0;
        break;
    default:
        break;
    }
    FUN_EXIT;
    return ret;
}
