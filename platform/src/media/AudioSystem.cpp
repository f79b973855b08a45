// Audio routing calls of the simulated media server: each is logged with its arguments and
// status; the routing calls need "android.permission.MODIFY_AUDIO_SETTINGS".
#include <media/AudioSystem.h>

#include "../simstate.h"
#include "mediaserver.h"

namespace android {

namespace {

// Takes routing requests without acting on them: each routing call first asks the permission
// service through checked(), then logs its arguments with the resulting status and returns that
// status. In the call log the checkPermission line therefore comes before the line of the routing
// call it belongs to. No routing state is kept between calls.
constexpr const char *kModifyAudio = "android.permission.MODIFY_AUDIO_SETTINGS";

// Nothing is cached, so a permission changed between two calls counts from the next one.
status_t checked() {
    return qvplat::mediaCheckPermission(kModifyAudio) ? NO_ERROR : PERMISSION_DENIED;
}

} // namespace

void AudioSystem::clearAudioConfigCache() {
    qvplat::simCall(qvplat::kAudioSim, "clearAudioConfigCache");
}

status_t AudioSystem::setPhoneState(audio_mode_t state) {
    status_t st = checked();
    qvplat::simCall(qvplat::kAudioSim, "setPhoneState %d -> %d", state, st);
    return st;
}

status_t AudioSystem::setDeviceConnectionState(audio_devices_t device,
                                               audio_policy_dev_state_t state,
                                               const char *device_address) {
    status_t st = checked();
    // A null address is logged as text because "%s" must not be given null.
    qvplat::simCall(qvplat::kAudioSim, "setDeviceConnectionState 0x%x %d '%s' -> %d", device, state,
                    device_address ? device_address : "(null)", st);
    return st;
}

status_t AudioSystem::setForceUse(audio_policy_force_use_t usage,
                                  audio_policy_forced_cfg_t config) {
    status_t st = checked();
    qvplat::simCall(qvplat::kAudioSim, "setForceUse %d %d -> %d", usage, config, st);
    return st;
}

} // namespace android
