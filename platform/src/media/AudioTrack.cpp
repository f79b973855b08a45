// Output streams of the simulated media server. In callback mode each track has a thread of
// its own that asks the callback for data while the track is started, one chunk per period,
// and writes what it got to track.pcm (whole deliveries, up to the cap per start) and the size
// of each kept delivery to the call log as "track deliver N".
#include <media/AudioTrack.h>

#include "../simstate.h"
#include "mediaserver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace android {

// Plays a track by collecting its data in a file. set() configures the track and, when given a
// callback, creates a thread in run(); start() loads the script's values and marks the track
// active, which lets that thread pull chunks from the callback. Without a callback the owner
// pushes data instead, with obtainBuffer() and then releaseBuffer(). Both ways end in keep().
// Callers and the track's thread share the state in AudioTrackImpl under `lock`, and `wake` tells
// the thread of a start, a stop or the end.
struct AudioTrackImpl {
    std::mutex lock;
    std::condition_variable wake;
    bool configured = false;
    bool active = false;
    bool exit = false;
    unsigned generation = 0; // counts the starts
    size_t frameSize = 2;
    size_t frameCount = 0;
    // The callback, its user pointer and the frame size are set before the thread is created and
    // not changed afterwards, so run() may read them without the lock.
    AudioTrack::callback_t cbf = nullptr;
    void *user = nullptr;
    std::thread thread;

    // Taken from the script at each start.
    size_t chunk = 0;
    int periodMs = 10;
    int lateMs = 0;
    size_t cap = 8192;
    long obtainTimeouts = 0;

    size_t kept = 0; // bytes kept in track.pcm since the start
    std::vector<uint8_t> push;

    // Appends a delivery while the start's cap allows. Called under `lock`.
    void keep(const void *bytes, size_t n, const char *what) {
        // The cap is tested before a delivery and never splits one, so the total may pass it. With
        // a cap of 8192 and deliveries of 3000 bytes, the third is still kept (6000 is below 8192)
        // and brings the total to 9000; the fourth is dropped.
        if (kept >= cap)
            return;
        std::string path = qvplat::simPath(qvplat::kAudioSim, "track.pcm");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, bytes, n);
            (void)w;
            close(fd);
        }
        kept += n;
        qvplat::simCall(qvplat::kAudioSim, "track %s %zu", what, n);
    }

    void run(AudioTrack *track) {
        std::vector<uint8_t> buf;
        std::unique_lock<std::mutex> lk(lock);
        for (;;) {
            // The condition is tested before sleeping, so a start or an exit signalled before the
            // thread got here is not missed.
            wake.wait(lk, [this] { return exit || active; });
            if (exit)
                return;
            // Copied while the lock is held, as a new start() may replace these values during the
            // callback.
            unsigned gen = generation;
            size_t ask = chunk;
            int late = lateMs;
            // The lock stays free during the delay and the callback, so the callback itself can
            // call stop() or stopped() without blocking on it.
            lk.unlock();
            // A callback that comes late: the track may be stopped (and its owner may have
            // taken the buffer away) before it runs.
            if (late > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(late));

            // Zeroed for each request, so whatever the callback leaves unwritten reads as silence
            // and not as data of the previous chunk.
            buf.assign(ask, 0);
            AudioTrack::Buffer b;
            b.frameCount = ask / frameSize;
            b.size = ask;
            b.raw = buf.data();
            cbf(AudioTrack::EVENT_MORE_DATA, user, &b);
            // The callback reports how much it delivered by changing b.size; a larger value than
            // was asked for is cut to the buffer's length.
            size_t got = std::min(b.size, ask);

            lk.lock();
            // The track may have been stopped, or stopped and started again, while the lock was
            // free. Testing `active` alone would let data asked for in the previous start slip
            // into the new start's file.
            if (active && gen == generation)
                keep(buf.data(), got, "deliver");
            // A new start or the exit ends the pause early. A stop does not: the period runs out
            // first, and then the wait at the top of the loop holds the thread.
            wake.wait_for(lk, std::chrono::milliseconds(periodMs),
                          [this, gen] { return exit || gen != generation; });
        }
    }
};

status_t AudioTrack::getMinFrameCount(size_t *frameCount, audio_stream_type_t streamType,
                                      uint32_t sampleRate) {
    status_t st =
        static_cast<status_t>(qvplat::simConfigInt(qvplat::kAudioSim, "min_frame_count_status", 0));
    // Read and logged even when the scripted status is an error, but the caller's variable is
    // written only on success.
    long count = qvplat::simConfigInt(qvplat::kAudioSim, "min_frame_count", 1024);
    qvplat::simCall(qvplat::kAudioSim, "getMinFrameCount stream=%d rate=%u -> %d frames=%ld",
                    streamType, sampleRate, st, count);
    if (st != NO_ERROR)
        return st;
    if (frameCount)
        *frameCount = static_cast<size_t>(count);
    return NO_ERROR;
}

AudioTrack::AudioTrack() : mImpl(new AudioTrackImpl) {}

AudioTrack::~AudioTrack() {
    {
        // The flag is set under the lock so that the thread cannot test it and then fall asleep
        // past the notification. The join must come before the delete, as run() uses the impl
        // until it returns.
        std::lock_guard<std::mutex> lk(mImpl->lock);
        mImpl->exit = true;
    }
    mImpl->wake.notify_all();
    if (mImpl->thread.joinable())
        mImpl->thread.join();
    qvplat::simCall(qvplat::kAudioSim, "track destroy");
    delete mImpl;
}

status_t AudioTrack::set(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                         audio_channel_mask_t channelMask, int frameCount,
                         audio_output_flags_t flags, callback_t cbf, void *user,
                         int notificationFrames, const sp<IMemory> &sharedBuffer,
                         bool threadCanCallJava, int sessionId, transfer_type transferType,
                         const audio_offload_info_t *offloadInfo, int uid) {
    status_t st =
        static_cast<status_t>(qvplat::simConfigInt(qvplat::kAudioSim, "track_set_status", 0));
    qvplat::simCall(qvplat::kAudioSim,
                    "track set stream=%d rate=%u format=%d mask=0x%x frames=%d flags=%d "
                    "callback=%d user=%d notify=%d shared=%d java=%d session=%d transfer=%d "
                    "offload=%d uid=%d -> %d",
                    streamType, sampleRate, format, channelMask, frameCount, flags, cbf != nullptr,
                    user == this, notificationFrames, sharedBuffer.get() != nullptr,
                    threadCanCallJava, sessionId, transferType, offloadInfo != nullptr, uid, st);
    // A scripted failure leaves the track unconfigured, so set() can be called again.
    if (st != NO_ERROR)
        return st;
    std::lock_guard<std::mutex> lk(mImpl->lock);
    if (mImpl->configured)
        return INVALID_OPERATION;
    // Frames count as 16-bit samples whatever `format` says: 2 bytes for mono, 4 for any other
    // mask.
    unsigned channels = channelMask == AUDIO_CHANNEL_OUT_MONO ? 1 : 2;
    mImpl->frameSize = 2 * channels;
    mImpl->frameCount = frameCount > 0 ? static_cast<size_t>(frameCount) : 0;
    mImpl->cbf = cbf;
    mImpl->user = user;
    mImpl->configured = true;
    // The new thread first blocks on the lock held here, so it sees the finished configuration.
    // Without a callback there is no thread, and obtainBuffer() becomes usable.
    if (cbf)
        mImpl->thread = std::thread([this] { mImpl->run(this); });
    return NO_ERROR;
}

status_t AudioTrack::start() {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    long status = qvplat::simConfigInt(qvplat::kAudioSim, "track_start_status", 0);
    if (status != 0) {
        qvplat::simCall(qvplat::kAudioSim, "track start -> %ld", status);
        return static_cast<status_t>(status);
    }
    qvplat::simCall(qvplat::kAudioSim, "track start");
    // Starting an active track changes nothing: the script is not read again and track.pcm keeps
    // its contents.
    if (mImpl->active)
        return NO_ERROR;
    // By default one chunk is the whole buffer: 1024 mono frames give 1024 * 2 = 2048 bytes. A
    // negative value becomes 0.
    long chunk = qvplat::simConfigInt(qvplat::kAudioSim, "chunk_bytes",
                                      static_cast<long>(mImpl->frameCount * mImpl->frameSize));
    mImpl->chunk = chunk > 0 ? static_cast<size_t>(chunk) : 0;
    mImpl->periodMs = static_cast<int>(qvplat::simConfigInt(qvplat::kAudioSim, "period_ms", 10));
    mImpl->lateMs =
        static_cast<int>(qvplat::simConfigInt(qvplat::kAudioSim, "late_callback_ms", 0));
    long cap = qvplat::simConfigInt(qvplat::kAudioSim, "track_cap", 8192);
    mImpl->cap = cap > 0 ? static_cast<size_t>(cap) : 0;
    mImpl->obtainTimeouts = qvplat::simConfigInt(qvplat::kAudioSim, "obtain_timeouts", 0);
    std::string path = qvplat::simPath(qvplat::kAudioSim, "track.pcm");
    // Emptied here so that the file holds data of the latest start only; keep() opens it for
    // appending.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    mImpl->kept = 0;
    // Must change along with `active`, as run() compares it to tell this start from the one its
    // callback was called in.
    mImpl->generation++;
    mImpl->active = true;
    mImpl->wake.notify_all();
    return NO_ERROR;
}

void AudioTrack::stop() {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    qvplat::simCall(qvplat::kAudioSim, "track stop");
    mImpl->active = false;
    mImpl->wake.notify_all();
}

bool AudioTrack::stopped() const {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    return !mImpl->active;
}

void AudioTrack::flush() {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    qvplat::simCall(qvplat::kAudioSim, "track flush");
}

// Hands out a zeroed buffer for the owner to fill, in push mode only. The buffer belongs to the
// track and the next successful call reuses it. `waitCount` is not used: the call answers at once.
status_t AudioTrack::obtainBuffer(Buffer *audioBuffer, int32_t waitCount) {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    if (!mImpl->configured || mImpl->cbf || !audioBuffer)
        return INVALID_OPERATION;
    if (!mImpl->active)
        return WOULD_BLOCK;
    // The count is reloaded by start(). With obtain_timeouts 2, the first two calls time out and
    // the third goes on to the scripted status.
    if (mImpl->obtainTimeouts > 0) {
        mImpl->obtainTimeouts--;
        qvplat::simCall(qvplat::kAudioSim, "track obtain %zu -> %d", audioBuffer->frameCount,
                        TIMED_OUT);
        return TIMED_OUT;
    }
    auto st = static_cast<status_t>(qvplat::simConfigInt(qvplat::kAudioSim, "obtain_status", 0));
    if (st != NO_ERROR) {
        qvplat::simCall(qvplat::kAudioSim, "track obtain %zu -> %d", audioBuffer->frameCount, st);
        return st;
    }
    // At most one chunk is granted: with a chunk of 2048 bytes and 2-byte frames, a request for
    // 4000 frames gets 1024.
    size_t frames = std::min(audioBuffer->frameCount, mImpl->chunk / mImpl->frameSize);
    mImpl->push.assign(frames * mImpl->frameSize, 0);
    audioBuffer->frameCount = frames;
    audioBuffer->size = mImpl->push.size();
    audioBuffer->raw = mImpl->push.data();
    return NO_ERROR;
}

void AudioTrack::releaseBuffer(Buffer *audioBuffer) {
    std::lock_guard<std::mutex> lk(mImpl->lock);
    // Accepts only the buffer obtainBuffer() handed out last; another pointer is ignored.
    if (!audioBuffer || audioBuffer->raw != mImpl->push.data())
        return;
    mImpl->keep(mImpl->push.data(), std::min(audioBuffer->size, mImpl->push.size()), "release");
}

} // namespace android
