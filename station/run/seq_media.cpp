// Media: the audio outputs and microphones, the FM receiver, the cameras.
#include "run/sequence.h"

#include <math.h>

#include <variant>

namespace factory {

namespace {

// The root mean square of 16-bit little-endian samples.
double rms(const Bytes &pcm) {
    double sum = 0;
    size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; i++) {
        int16_t s = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        sum += double(s) * s;
    }
    return n ? sqrt(sum / n) : 0;
}

} // namespace

void seqAudioOut(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<AudioOutParams>(t.params);
    req::Reply r;
    if (!c.ask(kAudioOut, {lowByte(p.device), 1, 0}, &r))
        return;
    if (r.result != 0)
        return c.fail(t.name + ": tone did not start (media server missing, or the output "
                               "refused the track)");
    int tone = c.opened(kAudioOut, {lowByte(p.device), 3, 0});
    c.judge("did you hear the tone?", t.name + ": tone played", p.holdMs);
    c.close(tone, &r);
}

void seqAudioIn(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<AudioInParams>(t.params);
    req::Reply r;
    if (!c.ask(kAudioIn, {lowByte(p.device), 1}, &r))
        return;
    // The daemon takes the close after a failed open or start too.
    int mic = c.opened(kAudioIn, {lowByte(p.device), 4});
    if (!c.ask(kAudioIn, {lowByte(p.device), 2}, &r))
        return;
    if (r.result != 0) {
        c.fail(t.name + ": microphone did not open (media server missing, recording not "
                        "permitted, or no such input)");
    } else {
        for (int i = 0; i < 4 && !c.failed(); i++) {
            if (!c.ask(kAudioIn, {lowByte(p.device), 3, lowByte(i)}, &r))
                return;
            if (r.result != 400) {
                c.fail(fmt("%s: chunk %d not captured (reply %d: the recorder delivered too "
                           "little)",
                           t.name.c_str(), i, r.result));
                break;
            }
            int level = static_cast<int>(rms(r.data) + 0.5);
            if (!c.measure(fmt("level[%d]", i), level, "rms", p.minLevel, p.maxLevel))
                c.fail(fmt("%s: chunk %d level %d outside %d..%d (%s)", t.name.c_str(), i, level,
                           p.minLevel, p.maxLevel,
                           level < p.minLevel ? "microphone silent, blocked or not routed"
                                              : "microphone overdriven, or noise"));
        }
        c.pass(fmt("%s: 4 chunks captured", t.name.c_str()));
    }
    c.close(mic, &r);
}

void seqFm(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<FmParams>(t.params);
    req::Reply r;
    int f = p.frequency;
    if (!c.ask(kFm, {1, lowByte(f >> 16), lowByte(f >> 8), lowByte(f)}, &r))
        return;
    if (r.result != 0)
        return c.fail(fmt("fm: not tuned to %d (no FM module, the receiver refused the "
                          "frequency, or the audio route failed)",
                          f));
    int on = c.opened(kFm, {2});
    c.judge("do you hear the station on the headset?", fmt("fm: tuned to %d", f), p.holdMs);
    c.close(on, &r);
}

void seqCamera(Ctx &c, const TestSpec &t) {
    const auto &p = std::get<CameraParams>(t.params);
    req::Reply r;
    uint8_t sub = lowByte(p.subcommand);
    if (!c.ask(sub, {4, lowByte(p.sensor)}, &r) || !c.ask(sub, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail(t.name + ": test mode not entered (no camera library, a test function "
                               "missing from it, or the sensor refused)");
    int testMode = c.opened(sub, {3});
    if (!c.ask(sub, {2}, &r))
        return;
    // The daemon answers the image's size, or a negative result without one.
    if (r.result < 0 || !c.measure("image_bytes", r.result, "bytes", 768, 768))
        c.fail(fmt("%s: no image (reply %d: the sensor delivered no frame)", t.name.c_str(),
                   r.result));
    else
        c.pass(t.name + ": 768 image bytes");
    if (c.close(testMode, &r) && r.result != 0)
        c.fail(t.name + ": test mode not left (the camera library refused)");
}

} // namespace factory
