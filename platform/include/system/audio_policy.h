// Audio policy codes: device connection states and forced use.
#pragma once

typedef enum {
    AUDIO_POLICY_DEVICE_STATE_UNAVAILABLE = 0,
    AUDIO_POLICY_DEVICE_STATE_AVAILABLE = 1,
} audio_policy_dev_state_t;

typedef enum {
    AUDIO_POLICY_FORCE_FOR_COMMUNICATION = 0,
    AUDIO_POLICY_FORCE_FOR_MEDIA = 1,
} audio_policy_force_use_t;

typedef enum {
    AUDIO_POLICY_FORCE_NONE = 0,
    AUDIO_POLICY_FORCE_SPEAKER = 1,
} audio_policy_forced_cfg_t;
