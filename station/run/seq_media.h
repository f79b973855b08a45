// Media: the audio outputs and microphones, the FM receiver, the cameras. Each test's
// parameters (holdMs: how long an output stays on for the operator to judge it), and its
// descriptor (seq_media.cpp).
#pragma once

#include "run/descriptor.h"

namespace station {

struct AudioOutParams {
    int device = 0; // 0 speaker, 1 earpiece, 2 headphone
    int holdMs = 500;
};
struct AudioInParams {
    int device = 0;                 // 0 builtin, 1 headset, 2 back
    int minLevel = 0, maxLevel = 0; // RMS limits of each captured chunk
};
struct FmParams {
    int frequency = 1017;
    int holdMs = 500;
};
struct CameraParams {
    int sensor = 0;
    int subcommand = 5; // 5 or 6
};

extern const TestDescriptor kAudioOutTest;
extern const TestDescriptor kAudioInTest;
extern const TestDescriptor kFmTest;
extern const TestDescriptor kCameraTest;

} // namespace station
