// An input stream of the media server. Without a callback, read() takes the captured bytes
// on the caller's thread.
#pragma once

#include <media/AudioSystem.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct AudioRecordImpl;

class AudioRecord : public RefBase {
  public:
    typedef void (*callback_t)(int event, void *user, void *info);

    enum transfer_type {
        TRANSFER_DEFAULT, // callback when a callback is given, else synchronous reads
        TRANSFER_CALLBACK,
        TRANSFER_OBTAIN,
        TRANSFER_SYNC,
    };

    AudioRecord();
    virtual ~AudioRecord();

    status_t set(audio_source_t inputSource, uint32_t sampleRate, audio_format_t format,
                 audio_channel_mask_t channelMask, int frameCount, callback_t cbf, void *user,
                 int notificationFrames, bool threadCanCallJava, int sessionId,
                 transfer_type transferType, audio_input_flags_t flags);

    status_t start(AudioSystem::sync_event_t event = AudioSystem::SYNC_EVENT_NONE,
                   int triggerSession = 0);
    void stop();
    // Reads up to `size` bytes: the bytes read, 0 when none are to be had, or a negative status.
    ssize_t read(void *buffer, size_t size);

  private:
    AudioRecord(const AudioRecord &);
    AudioRecord &operator=(const AudioRecord &);

    AudioRecordImpl *mImpl;
};

} // namespace android
