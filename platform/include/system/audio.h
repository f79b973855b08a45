// Audio types and codes of the platform's audio interface, as far as the daemon uses them.
#pragma once

#include <stdint.h>

typedef enum {
    AUDIO_STREAM_DEFAULT = -1,
    AUDIO_STREAM_VOICE_CALL = 0,
    AUDIO_STREAM_SYSTEM = 1,
    AUDIO_STREAM_RING = 2,
    AUDIO_STREAM_MUSIC = 3,
} audio_stream_type_t;

typedef enum {
    AUDIO_SOURCE_DEFAULT = 0,
    AUDIO_SOURCE_MIC = 1,
    AUDIO_SOURCE_CAMCORDER = 5,
} audio_source_t;

typedef enum {
    AUDIO_MODE_NORMAL = 0,
    AUDIO_MODE_RINGTONE = 1,
    AUDIO_MODE_IN_CALL = 2,
    AUDIO_MODE_IN_COMMUNICATION = 3,
} audio_mode_t;

typedef enum {
    AUDIO_FORMAT_DEFAULT = 0,
    AUDIO_FORMAT_PCM_16_BIT = 1,
} audio_format_t;

typedef uint32_t audio_channel_mask_t;
enum {
    AUDIO_CHANNEL_OUT_MONO = 0x1,
    AUDIO_CHANNEL_OUT_STEREO = 0x3,
    AUDIO_CHANNEL_IN_MONO = 0x10,
};

typedef uint32_t audio_devices_t;
enum {
    AUDIO_DEVICE_OUT_EARPIECE = 0x1,
    AUDIO_DEVICE_OUT_SPEAKER = 0x2,
    AUDIO_DEVICE_OUT_WIRED_HEADSET = 0x4,
    AUDIO_DEVICE_OUT_WIRED_HEADPHONE = 0x8,
    AUDIO_DEVICE_BIT_IN = 0x80000000u,
    AUDIO_DEVICE_IN_WIRED_HEADSET = AUDIO_DEVICE_BIT_IN | 0x10,
    AUDIO_DEVICE_IN_BACK_MIC = AUDIO_DEVICE_BIT_IN | 0x80,
};

typedef enum {
    AUDIO_OUTPUT_FLAG_NONE = 0x0,
} audio_output_flags_t;

typedef enum {
    AUDIO_INPUT_FLAG_NONE = 0x0,
} audio_input_flags_t;

// Offload parameters of a compressed stream; the daemon passes none.
typedef struct audio_offload_info_t audio_offload_info_t;
