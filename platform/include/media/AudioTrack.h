// An output stream of the media server.
//
// Callback mode (a callback given to set): the track's own thread, while the track is
// started, calls the callback with EVENT_MORE_DATA and a Buffer to fill; the callback may
// lower `size` (and frameCount) for a shorter delivery. stop() only asks that thread to
// pause: it may return while a callback is still running. The destructor ends and joins the
// thread. Push mode (no callback): obtainBuffer/releaseBuffer on the caller's thread.
#pragma once

#include <binder/IMemory.h>
#include <stddef.h>
#include <stdint.h>
#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct AudioTrackImpl;

class AudioTrack : public RefBase {
  public:
    enum event_type {
        EVENT_MORE_DATA = 0,
        EVENT_UNDERRUN = 1,
    };

    struct Buffer {
        size_t frameCount; // frames asked for, or delivered
        size_t size;       // bytes asked for, or delivered
        union {
            void *raw;
            int16_t *i16;
            int8_t *i8;
        };
    };

    typedef void (*callback_t)(int event, void *user, void *info);

    enum transfer_type {
        TRANSFER_DEFAULT, // callback when a callback is given, else synchronous
        TRANSFER_CALLBACK,
        TRANSFER_OBTAIN,
        TRANSFER_SYNC,
        TRANSFER_SHARED,
    };

    // The smallest frame count the output of `streamType` at `sampleRate` takes.
    static status_t getMinFrameCount(size_t *frameCount,
                                     audio_stream_type_t streamType = AUDIO_STREAM_DEFAULT,
                                     uint32_t sampleRate = 0);

    AudioTrack();
    virtual ~AudioTrack();

    status_t set(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                 audio_channel_mask_t channelMask, int frameCount, audio_output_flags_t flags,
                 callback_t cbf, void *user, int notificationFrames,
                 const sp<IMemory> &sharedBuffer, bool threadCanCallJava, int sessionId,
                 transfer_type transferType, const audio_offload_info_t *offloadInfo, int uid);

    // NO_ERROR, or the media server's status (the track stays stopped).
    status_t start();
    void stop();
    bool stopped() const;
    void flush();

    // Push mode: a buffer of at most audioBuffer->frameCount frames to fill. 0, TIMED_OUT or
    // WOULD_BLOCK after waitCount wait periods without room, or another negative status.
    status_t obtainBuffer(Buffer *audioBuffer, int32_t waitCount);
    void releaseBuffer(Buffer *audioBuffer);

  private:
    AudioTrack(const AudioTrack &);
    AudioTrack &operator=(const AudioTrack &);

    AudioTrackImpl *mImpl;
};

} // namespace android
