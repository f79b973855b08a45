// The audio device layer: playback, capture, and the wired headset's state.
//
// Play buffer hand-over (callback mode): the track's thread runs audPlayerCallback, which
// reads the play buffer and moves its position; the request thread replaces and frees the
// buffer. stopped() reports the track's state, not that its thread has left the callback, so
// both sides take sPlayLock: the callback only while it copies, the request thread only to
// replace or free the buffer, never across stop() and its waits.
#include "media/audio.h"

#include "core/log.h"
#include "media/perm.h"

#include <errno.h>
#include <fcntl.h>
#include <media/AudioRecord.h>
#include <media/AudioSystem.h>
#include <media/AudioTrack.h>
#include <nothrow_new.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using android::AudioRecord;
using android::AudioSystem;
using android::AudioTrack;
using android::sp;
using android::status_t;

namespace {

constexpr const char *kHeadsetSwitch = "/sys/class/switch/h2w/state";
constexpr size_t kMinPlayFrames = 2048;
constexpr int kRecordFrames = 2048;
constexpr useconds_t kStopPollUs = 100 * 1000;
constexpr int kDiscardBlocks = 4;
constexpr int kDiscardBlockSize = 2048;
constexpr int kBytesPerSample = 2;
constexpr const char *kNoAddress = "";

// The platform's FM outputs, extensions of its device codes.
constexpr audio_devices_t kFmHeadsetOut = 0x1000000;
constexpr audio_devices_t kFmSecondOut = 0x2000000;

struct OutRoute {
    bool setsPhoneState;
    audio_mode_t phoneState;
    audio_devices_t device;
    audio_policy_force_use_t usage;
    audio_policy_forced_cfg_t config;
    audio_stream_type_t stream;
};
// Indexed by AUD_OUTDEV_*; codes above the table select its last row.
const OutRoute kOutRoutes[] = {
    {true, AUDIO_MODE_NORMAL, AUDIO_DEVICE_OUT_SPEAKER, AUDIO_POLICY_FORCE_FOR_MEDIA,
     AUDIO_POLICY_FORCE_SPEAKER, AUDIO_STREAM_MUSIC},
    {true, AUDIO_MODE_IN_COMMUNICATION, AUDIO_DEVICE_OUT_EARPIECE,
     AUDIO_POLICY_FORCE_FOR_COMMUNICATION, AUDIO_POLICY_FORCE_NONE, AUDIO_STREAM_MUSIC},
    {false, AUDIO_MODE_NORMAL, AUDIO_DEVICE_OUT_WIRED_HEADPHONE, AUDIO_POLICY_FORCE_FOR_MEDIA,
     AUDIO_POLICY_FORCE_NONE, AUDIO_STREAM_SYSTEM},
};
// Declared unavailable at each open, in this order, unless it is the chosen output.
const audio_devices_t kCompetingOuts[] = {
    AUDIO_DEVICE_OUT_WIRED_HEADSET, AUDIO_DEVICE_OUT_WIRED_HEADPHONE, kFmHeadsetOut, kFmSecondOut};

struct InRoute {
    audio_devices_t device; // 0: the built-in microphone needs no connection call
    audio_source_t source;
    const char *name;
};
// Indexed by AUD_INDEV_*.
const InRoute kInRoutes[] = {
    {0, AUDIO_SOURCE_MIC, "built-in mic"},
    {AUDIO_DEVICE_IN_WIRED_HEADSET, AUDIO_SOURCE_MIC, "headset mic"},
    {AUDIO_DEVICE_IN_BACK_MIC, AUDIO_SOURCE_CAMCORDER, "back mic"},
};

sp<AudioTrack> sTrack;
int sPlaySync = 0;
size_t sPlayFrames = 0;
int sPlayFrameSize = kBytesPerSample;

// The play buffer, under sPlayLock (see the top of the file).
pthread_mutex_t sPlayLock = PTHREAD_MUTEX_INITIALIZER;
uint8_t *sPlayBuf = nullptr;
size_t sPlayTotal = 0;
size_t sPlayPos = 0;

sp<AudioRecord> sRecord;

// Asks the track to stop until it reports itself stopped.
void stopTrack() {
    while (!sTrack->stopped()) {
        sTrack->stop();
        usleep(kStopPollUs);
    }
}

void freePlayBuffer() {
    pthread_mutex_lock(&sPlayLock);
    free(sPlayBuf);
    sPlayBuf = nullptr;
    sPlayTotal = 0;
    sPlayPos = 0;
    pthread_mutex_unlock(&sPlayLock);
}

int playPush(const uint8_t *data, int size) {
    LOGCAT_ERR("audPlayerPlay sPlaySync is true");
    status_t started = sTrack->start();
    if (started != android::NO_ERROR) {
        ERRMSG_N("audPlayerPlay", "start error: status = %d\n", started);
        return -1;
    }
    size_t remaining = static_cast<size_t>(size);
    while (remaining >= static_cast<size_t>(sPlayFrameSize)) {
        AudioTrack::Buffer buffer;
        buffer.frameCount = remaining / sPlayFrameSize;
        buffer.size = buffer.frameCount * sPlayFrameSize;
        buffer.raw = nullptr;
        status_t st = sTrack->obtainBuffer(&buffer, 1);
        if (st == android::TIMED_OUT || st == android::WOULD_BLOCK)
            continue;
        if (st != android::NO_ERROR) {
            ERRMSG_N("audPlayerPlay", "cannot write to AudioTrack: size = %d\n",
                     static_cast<int>(remaining));
            return -1;
        }
        DBGMSG_N("audPlayerPlay", "obtained buffer size = %d\n", static_cast<int>(buffer.size));
        size_t n = buffer.size < remaining ? buffer.size : remaining;
        memcpy(buffer.raw, data, n);
        data += n;
        remaining -= n;
        sTrack->releaseBuffer(&buffer);
    }
    // A trailing part of a frame can't be written: it is dropped.
    return 0;
}

} // namespace

int audPlayerOpen(int outDev, uint32_t sampleRate, int chl, int sync) {
    FUN_ENTER;
    if (sTrack != 0) {
        WRNMSG("already opend!");
        return 0;
    }
    permInstallService();
    AudioSystem::clearAudioConfigCache();

    int row = outDev >= 0 && outDev < AUD_OUTDEV_HEADPHONE ? outDev : int(AUD_OUTDEV_HEADPHONE);
    const OutRoute &route = kOutRoutes[row];
    if (route.setsPhoneState && AudioSystem::setPhoneState(route.phoneState) != 0) {
        // Routing statuses are only logged.
    }
    for (audio_devices_t dev : kCompetingOuts) {
        if (dev != route.device &&
            AudioSystem::setDeviceConnectionState(dev, AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE,
                                                  kNoAddress) != 0) {
            // Only logged by the media server.
        }
    }
    status_t st = AudioSystem::setDeviceConnectionState(
        route.device, AUDIO_POLICY_DEVICE_STATE_AVAILABLE, kNoAddress);
    DBGMSG("setDeviceStateIsConnection: status = %d\n", st);
    st = AudioSystem::setForceUse(route.usage, route.config);
    DBGMSG("setForceUse: status = %d\n", st);

    sTrack = new (std::nothrow) AudioTrack();
    if (sTrack == 0) {
        ERRMSG("new fail!\n");
        return -2;
    }
    sPlaySync = sync;

    size_t frameCount = 0;
    st = AudioTrack::getMinFrameCount(&frameCount, route.stream, sampleRate);
    if (st != 0) {
        ERRMSG("getMinFrameCount error: status = %d\n", st);
        // A track that was never set up is no player: closed again.
        sTrack.clear();
        return -1;
    }
    DBGMSG("default min frame count = %d\n", static_cast<int>(frameCount));
    if (frameCount < kMinPlayFrames)
        frameCount = kMinPlayFrames;
    sPlayFrames = frameCount;

    audio_channel_mask_t mask = chl == 0 ? AUDIO_CHANNEL_OUT_MONO : AUDIO_CHANNEL_OUT_STEREO;
    sPlayFrameSize = kBytesPerSample * (chl == 0 ? 1 : 2);
    st = sTrack->set(route.stream, sampleRate, AUDIO_FORMAT_PCM_16_BIT, mask,
                     static_cast<int>(frameCount), AUDIO_OUTPUT_FLAG_NONE,
                     sync == 0 ? audPlayerCallback : nullptr,
                     sync == 0 ? static_cast<void *>(sTrack.get()) : nullptr, 0,
                     sp<android::IMemory>(), false, 0, AudioTrack::TRANSFER_DEFAULT, nullptr, -1);
    if (st != 0) {
        ERRMSG("set error: status = %d\n", st);
        sTrack.clear();
        return -3;
    }
    FUN_EXIT;
    return 0;
}

int audPlayerPlay(const void *data, int size) {
    FUN_ENTER;
    if (sTrack == 0) {
        ASSERT(sTrack != 0);
        return -1;
    }
    if (sPlaySync != 0) {
        int ret = playPush(static_cast<const uint8_t *>(data), size);
        if (ret == 0)
            FUN_EXIT;
        return ret;
    }

    LOGCAT_ERR("audPlayerPlay sPlaySync is false");
    stopTrack();
    freePlayBuffer();
    // An empty buffer would have the callback deliver nothing, again and again.
    uint8_t *buf = size > 0 ? static_cast<uint8_t *>(malloc(static_cast<size_t>(size))) : nullptr;
    if (buf == nullptr)
        return -2;
    memcpy(buf, data, static_cast<size_t>(size));
    pthread_mutex_lock(&sPlayLock);
    sPlayBuf = buf;
    sPlayTotal = static_cast<size_t>(size);
    sPlayPos = 0;
    pthread_mutex_unlock(&sPlayLock);
    status_t st = sTrack->start();
    if (st != android::NO_ERROR) {
        // Nothing plays; the buffer stays until the next play or the close.
        ERRMSG("start error: status = %d\n", st);
        return -1;
    }
    return 0;
}

void audPlayerCallback(int event, void *user, void *info) {
    if (event != AudioTrack::EVENT_MORE_DATA || info == nullptr)
        return;
    AudioTrack::Buffer *buffer = static_cast<AudioTrack::Buffer *>(info);
    pthread_mutex_lock(&sPlayLock);
    if (sPlayBuf != nullptr) {
        size_t remaining = sPlayTotal - sPlayPos;
        if (remaining < buffer->size) {
            // The loop's last bytes: a short delivery; the next starts at the first byte.
            memcpy(buffer->raw, sPlayBuf + sPlayPos, remaining);
            buffer->size = remaining;
            sPlayPos = 0;
        } else {
            memcpy(buffer->raw, sPlayBuf + sPlayPos, buffer->size);
            sPlayPos += buffer->size;
        }
        if (sPlayPos >= sPlayTotal)
            sPlayPos = 0;
    }
    pthread_mutex_unlock(&sPlayLock);
}

int audPlayerClose() {
    if (sTrack != 0) {
        stopTrack();
        sTrack->flush();
        // The last reference: the track ends and joins its thread.
        sTrack.clear();
    }
    freePlayBuffer();
    return 0;
}

int audRcrderOpen(int indev, uint32_t sampleRate) {
    FUN_ENTER;
    if (sRecord != 0) {
        WRNMSG("already opened!\n");
        return 0;
    }
    permInstallService();

    sRecord = new (std::nothrow) AudioRecord();
    if (sRecord == 0) {
        ERRMSG("new fail!\n");
        return -2;
    }
    if (indev < AUD_INDEV_BUILTIN_MIC || indev > AUD_INDEV_BACK_MIC) {
        LOGCAT_ERR("audRcrderOpen: unknown input device %d", indev);
        // An unknown device leaves no recorder open.
        sRecord.clear();
        return -2;
    }
    const InRoute &route = kInRoutes[indev];
    if (route.device != 0 &&
        AudioSystem::setDeviceConnectionState(route.device, AUDIO_POLICY_DEVICE_STATE_AVAILABLE,
                                              kNoAddress) != 0) {
        // Ignored: the set-up below fails if the input can't be had.
    }
    LOGCAT_ERR("audRcrderOpen: input device %d, %s", indev, route.name);

    status_t st = sRecord->set(route.source, sampleRate, AUDIO_FORMAT_PCM_16_BIT,
                               AUDIO_CHANNEL_IN_MONO, kRecordFrames, nullptr, nullptr, 0, false, 0,
                               AudioRecord::TRANSFER_DEFAULT, AUDIO_INPUT_FLAG_NONE);
    if (st != 0) {
        ERRMSG("set error: status = %d\n", st);
        sRecord.clear();
        return -3;
    }
    if (sRecord->start(AudioSystem::SYNC_EVENT_NONE, 0) != 0) {
        // As the read after it: a recorder that doesn't run reads nothing.
    }
    // The first 8192 bytes after the start are never delivered.
    static uint8_t sDiscard[kDiscardBlockSize];
    for (int i = 0; i < kDiscardBlocks; i++) {
        if (audRcrderRecord(sDiscard, kDiscardBlockSize) < 0) {
            // Thrown away whatever the read gave.
        }
    }
    FUN_EXIT;
    return 0;
}

int audRcrderRecord(void *buf, int size) {
    FUN_ENTER;
    ssize_t n = sRecord != 0 ? sRecord->read(buf, size > 0 ? static_cast<size_t>(size) : 0) : -1;
    LOGCAT_ERR("retunnum = %d", static_cast<int>(n));
    return n > 0 ? 0 : -1;
}

int audRcrderClose() {
    if (sRecord != 0) {
        sRecord->stop();
        sRecord.clear();
    }
    return 0;
}

uint8_t headsetPlugState() {
    FUN_ENTER;
    int fd = open(kHeadsetSwitch, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ERRMSG("open '%s' error: %s\n", kHeadsetSwitch, strerror(errno));
        return 255;
    }
    char text[64];
    ssize_t n;
    do
        n = read(fd, text, sizeof(text) - 1);
    while (n < 0 && errno == EINTR);
    text[n > 0 ? n : 0] = 0;
    DBGMSG("headset state = %s\n", text);
    int state = atoi(text);
    close(fd);
    FUN_EXIT;
    return static_cast<uint8_t>(state);
}
