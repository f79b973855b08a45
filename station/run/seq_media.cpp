// Media: the audio outputs and microphones, the FM receiver, the cameras. Each test: its entry's
// parser, its describer, its sequence, its descriptor.
#include "run/seq_media.h"

#include "model/json_reader.h"
#include "run/evidence.h"

#include <math.h>

#include <map>

namespace station {

namespace {

// Builds the audio, FM and camera rows from profile entries and carries each one out as a short
// exchange with the daemon. Each descriptor joins a parser, which checks the entry and pushes its
// specs, to a describer, a sequence and the cold closes. A sequence starts something, registers
// the matching close through `opened`, judges or measures, then sends that close. The close is
// registered before the judging so that a row ending early leaves it to the runner's clean-up. The
// two maps tie the names a profile may use to the device numbers sent in the requests.
const std::map<std::string, int> kOutputs = {{"speaker", 0}, {"earpiece", 1}, {"headphone", 2}};
const std::map<std::string, int> kInputs = {{"builtin", 0}, {"headset", 1}, {"back", 2}};

// The entry's "devices", names among `names` (`fallback` alone without the key); false after a
// fault.
bool entryDevices(Reader &r, const std::map<std::string, int> &names, const char *fallback,
                  std::vector<std::string> *list) {
    const Json *devs = r.array("devices", false);
    if (!devs) {
        list->push_back(fallback);
        return true;
    }
    // Names are taken in the profile's order and a repeated name is kept, giving two specs with
    // the same row name. Names ahead of a bad one are already in `list` when this returns false;
    // both callers then leave without using it.
    for (const auto &d : *devs) {
        if (!d.is_string() || !names.count(d.get<std::string>())) {
            // The map is sorted by name, so for the outputs the fault lists "earpiece, headphone,
            // speaker".
            std::string known;
            for (const auto &n : names)
                known += (known.empty() ? "" : ", ") + n.first;
            r.fault("devices", "expected names among " + known);
            return false;
        }
        list->push_back(d.get<std::string>());
    }
    return true;
}

// The reverse of the parsers' lookup, by a walk through the map. A number that has no name comes
// back as its digits.
std::string nameOf(const std::map<std::string, int> &names, int v) {
    for (const auto &n : names)
        if (n.second == v)
            return n.first;
    return std::to_string(v);
}

std::string dec(int v) { return std::to_string(v); }

// The root mean square of 16-bit little-endian samples.
double rms(const Bytes &pcm) {
    double sum = 0;
    // An odd last byte is left out of the count.
    size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; i++) {
        // The cast to 16 bits restores the sign: bytes 00 80 make 0x8000, which becomes -32768.
        // The sum is a double, so large squares cannot overflow an integer.
        int16_t s = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        sum += double(s) * s;
    }
    // No samples give 0 instead of a division by zero. Samples 3 and -4 sum to 25, and the root of
    // 12.5 is about 3.54.
    return n ? sqrt(sum / n) : 0;
}

} // namespace

static void parseAudioOut(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    std::vector<std::string> list;
    if (!entryDevices(r, kOutputs, "speaker", &list))
        return;
    int holdMs = entryHoldMs(r);
    // One entry becomes one row per device, all with the same hold time.
    for (const auto &d : list) {
        AudioOutParams p;
        p.device = kOutputs.at(d);
        p.holdMs = holdMs;
        out->push_back(makeSpec(test, test + "[" + d + "]", p));
    }
}

static std::string describeAudioOut(const TestSpec &t) {
    const auto &a = paramsOf<AudioOutParams>(t);
    return "device " + nameOf(kOutputs, a.device) + holdText(a.holdMs);
}

static void seqAudioOut(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<AudioOutParams>(t);
    station::Reply r;
    if (!c.ask(kAudioOut, {lowByte(p.device), 1, 0}, &r))
        return;
    if (r.result != 0)
        return c.fail(t.name + ": tone did not start (media server missing, or the output "
                               "refused the track)");
    int tone = c.opened(kAudioOut, {lowByte(p.device), 3, 0});
    c.judge("did you hear the tone?", t.name + ": tone played", p.holdMs);
    c.close(tone, &r);
}

// A run stops a tone on every output first.
static const ColdClose kAudioOutTestCold[] = {
    {kAudioOut, 3, {0, 3, 0}}, {kAudioOut, 3, {1, 3, 0}}, {kAudioOut, 3, {2, 3, 0}}};

// The sequence's close depends on the row's device, so the cold closes name all three outputs.
const TestDescriptor kAudioOutTest = {
    {"audio-out", "audio-out[DEVICE]", "a test tone plays on an output (judged by the operator)",
     parseAudioOut, describeAudioOut, 0},
    seqAudioOut,
    coldCloses(kAudioOutTestCold),
};

static void parseAudioIn(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    int minLevel = r.integer("min_level", 0, 32768, true).value_or(0);
    int maxLevel = r.integer("max_level", 0, 32768, true).value_or(0);
    // The order is checked only while the reader has no fault, since a missing or bad limit reads
    // as 0 here and would add a misleading second fault. Equal limits are accepted.
    if (r.ok() && minLevel > maxLevel)
        return r.fault("max_level", "below min_level");
    std::vector<std::string> list;
    if (!entryDevices(r, kInputs, "builtin", &list))
        return;
    for (const auto &d : list) {
        AudioInParams p;
        p.device = kInputs.at(d);
        p.minLevel = minLevel;
        p.maxLevel = maxLevel;
        out->push_back(makeSpec(test, test + "[" + d + "]", p));
    }
}

static std::string describeAudioIn(const TestSpec &t) {
    const auto &a = paramsOf<AudioInParams>(t);
    return "device " + nameOf(kInputs, a.device) + ", min_level " + dec(a.minLevel) +
           ", max_level " + dec(a.maxLevel);
}

static void seqAudioIn(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<AudioInParams>(t);
    station::Reply r;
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
        // Every chunk is measured: a level outside the limits fails the row on the first. The
        // samples measured are kept with the run.
        std::string pcm;
        std::string wav = "audio-in-" + nameOf(kInputs, p.device) + ".wav";
        for (int i = 0; i < 4; i++) {
            if (!c.ask(kAudioIn, {lowByte(p.device), 3, lowByte(i)}, &r))
                return;
            if (r.result == 400) {
                pcm.append(r.data.begin(), r.data.end());
                c.keep(wav, "audio/wav", wavOf(pcm));
            }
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

// A run closes every input first.
static const ColdClose kAudioInTestCold[] = {
    {kAudioIn, 2, {0, 4}}, {kAudioIn, 2, {1, 4}}, {kAudioIn, 2, {2, 4}}};

const TestDescriptor kAudioInTest = {
    {"audio-in", "audio-in[DEVICE]",
     "a microphone's four captured chunks lie within the level limits", parseAudioIn,
     describeAudioIn, 0},
    seqAudioIn,
    coldCloses(kAudioInTestCold),
    "audio-in-DEVICE.wav: the samples the row measured, a 16 kHz mono 16-bit WAV",
};

static void parseFm(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    FmParams p;
    // The upper bound is what three bytes hold, because the sequence sends the frequency as three
    // bytes.
    p.frequency = r.integer("frequency", 1, 0xffffff, false).value_or(p.frequency);
    p.holdMs = entryHoldMs(r);
    out->push_back(makeSpec(test, test, p));
}

static std::string describeFm(const TestSpec &t) {
    const auto &f = paramsOf<FmParams>(t);
    return "frequency " + dec(f.frequency) + holdText(f.holdMs);
}

static void seqFm(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<FmParams>(t);
    station::Reply r;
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

// A run switches the receiver off first.
static const ColdClose kFmTestCold[] = {{kFm, 1, {2}}};

const TestDescriptor kFmTest = {
    {"fm", "", "the FM receiver tunes and plays on the headset (judged by the operator)", parseFm,
     describeFm, 0},
    seqFm,
    coldCloses(kFmTestCold),
};

static void parseCamera(Reader &r, const std::string &test, std::vector<TestSpec> *out) {
    // This number is not an argument: the sequence uses it as the command of its requests.
    int sub = r.integer("subcommand", 5, 6, false).value_or(5);
    const Json *ids = r.array("sensors", false);
    std::vector<int> list;
    if (ids) {
        for (const auto &d : *ids) {
            // The type is tested before the value is read, and the range on a long before the
            // narrowing to int below. The upper bound fits the single byte the sequence sends.
            if (!d.is_number_integer() || d.get<long>() < 0 || d.get<long>() > 255)
                return r.fault("sensors", "expected sensor ids 0..255");
            list.push_back(d.get<int>());
        }
    } else {
        list.push_back(0);
    }
    // Specs are built after the whole list has passed, so a bad id leaves `out` untouched.
    for (int id : list) {
        CameraParams p;
        p.sensor = id;
        p.subcommand = sub;
        out->push_back(makeSpec(test, "camera[" + std::to_string(id) + "]", p));
    }
}

static std::string describeCamera(const TestSpec &t) {
    const auto &c = paramsOf<CameraParams>(t);
    return "sensor " + dec(c.sensor) + ", subcommand " + dec(c.subcommand);
}

static void seqCamera(Ctx &c, const TestSpec &t) {
    const auto &p = paramsOf<CameraParams>(t);
    station::Reply r;
    uint8_t sub = lowByte(p.subcommand);
    if (!c.ask(sub, {4, lowByte(p.sensor)}, &r) || !c.ask(sub, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail(t.name + ": test mode not entered (no camera library, a test function "
                               "missing from it, or the sensor refused)");
    int testMode = c.opened(sub, {3});
    if (!c.ask(sub, {2}, &r))
        return;
    // The daemon answers the image's size, or a negative result without one; the bytes are kept
    // with the run.
    if (!r.data.empty())
        c.keep(fmt("camera-%d.bin", p.sensor), "application/octet-stream",
               std::string(r.data.begin(), r.data.end()));
    if (r.result < 0 || !c.measure("image_bytes", r.result, "bytes", 768, 768))
        c.fail(fmt("%s: no image (reply %d: the sensor delivered no frame)", t.name.c_str(),
                   r.result));
    else
        c.pass(t.name + ": 768 image bytes");
    if (c.close(testMode, &r) && r.result != 0)
        c.fail(t.name + ": test mode not left (the camera library refused)");
}

// A run leaves the test mode first, through either sub-command.
static const ColdClose kCameraTestCold[] = {{5, 1, {3}}, {6, 1, {3}}};

const TestDescriptor kCameraTest = {
    {"camera", "camera[SENSOR]", "a sensor enters its test mode and delivers an image", parseCamera,
     describeCamera, 0},
    seqCamera,
    coldCloses(kCameraTestCold),
    "camera-SENSOR.bin: the image bytes the row received",
};

} // namespace station
