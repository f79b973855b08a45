// Input streams of the simulated media server: a recorder captures mic.pcm from its start on,
// in order; at the end of the file a read returns what is left, then 0. Setting a recorder up
// needs "android.permission.RECORD_AUDIO".
#include <media/AudioRecord.h>

#include "../simstate.h"
#include "mediaserver.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace android {

// Serves the bytes of a file as microphone input and reports calls to the audio simulation's
// record. A successful set has to come before start, and start before read; these methods share
// two flags and a read position, guarded by one lock. Each read hands out the next stretch of the
// file and moves the position on.
struct AudioRecordImpl {
    std::mutex lock;
    bool configured = false;
    bool started = false;
    // Byte offset of the next read in mic.pcm; stop leaves it alone and start resets it.
    size_t pos = 0;
};

AudioRecord::AudioRecord() : mImpl(new AudioRecordImpl) {}

AudioRecord::~AudioRecord() {
    qvplat::simCall(qvplat::kAudioSim, "record destroy");
    delete mImpl;
}

status_t AudioRecord::set(audio_source_t inputSource, uint32_t sampleRate, audio_format_t format,
                          audio_channel_mask_t channelMask, int frameCount, callback_t cbf,
                          void *user, int notificationFrames, bool threadCanCallJava, int sessionId,
                          transfer_type transferType, audio_input_flags_t flags) {
    // The permission comes first: when it is denied, the scripted "record_set_status" is not
    // consulted.
    status_t st =
        qvplat::mediaCheckPermission("android.permission.RECORD_AUDIO")
            ? static_cast<status_t>(qvplat::simConfigInt(qvplat::kAudioSim, "record_set_status", 0))
            : PERMISSION_DENIED;
    qvplat::simCall(qvplat::kAudioSim,
                    "record set source=%d rate=%u format=%d mask=0x%x frames=%d callback=%d "
                    "user=%d notify=%d java=%d session=%d transfer=%d flags=%d -> %d",
                    inputSource, sampleRate, format, channelMask, frameCount, cbf != nullptr,
                    user != nullptr, notificationFrames, threadCanCallJava, sessionId, transferType,
                    flags, st);
    // A failed set leaves the flags untouched, so an earlier successful one still counts.
    if (st != NO_ERROR)
        return st;
    std::lock_guard<std::mutex> lk(mImpl->lock);
    mImpl->configured = true;
    return NO_ERROR;
}

status_t AudioRecord::start(AudioSystem::sync_event_t event, int triggerSession) {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    qvplat::simCall(qvplat::kAudioSim, "record start %d %d", event, triggerSession);
    // Checked after the logging, so a refused start is reported too.
    if (!mImpl->configured)
        return INVALID_OPERATION;
    mImpl->started = true;
    mImpl->pos = 0;
    return NO_ERROR;
}

void AudioRecord::stop() {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    qvplat::simCall(qvplat::kAudioSim, "record stop");
    // configured stays set, so start may follow without another set.
    mImpl->started = false;
}

ssize_t AudioRecord::read(void *buffer, size_t size) {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    if (!mImpl->started || !buffer)
        return INVALID_OPERATION;
    std::string mic = qvplat::simReadData(qvplat::kAudioSim, "mic.pcm");
    // With 1000 bytes and a size of 640, successive reads give 640, 360 and 0. Comparing first
    // keeps the unsigned subtraction from wrapping should the file have become shorter than pos.
    size_t n = mImpl->pos < mic.size() ? std::min(size, mic.size() - mImpl->pos) : 0;
    memcpy(buffer, mic.data() + mImpl->pos, n);
    mImpl->pos += n;
    qvplat::simCall(qvplat::kAudioSim, "record read %zu -> %zu", size, n);
    return static_cast<ssize_t>(n);
}

} // namespace android
