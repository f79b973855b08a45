// Calls on the media server's audio routing.
#pragma once

#include <system/audio.h>
#include <system/audio_policy.h>
#include <utils/Errors.h>

namespace android {

class AudioSystem {
  public:
    enum sync_event_t {
        SYNC_EVENT_NONE = 0,
    };

    // Forgets the cached output configuration of the media server.
    static void clearAudioConfigCache();
    static status_t setPhoneState(audio_mode_t state);
    static status_t setDeviceConnectionState(audio_devices_t device, audio_policy_dev_state_t state,
                                             const char *device_address);
    static status_t setForceUse(audio_policy_force_use_t usage, audio_policy_forced_cfg_t config);

  private:
    AudioSystem();
};

} // namespace android
