// The table of the test kinds, in the order `requester list` shows them.
#include "run/catalogue.h"

#include "run/seq_media.h"
#include "run/seq_panel.h"
#include "run/seq_power.h"
#include "run/seq_radio.h"
#include "run/seq_wlan.h"

#include <iterator>

namespace station {

namespace {

const TestDescriptor *const kTests[] = {
    &kVersionTest,  &kKeypadTest,  &kLcdTest,      &kGpioTest,     &kI2cTest,     &kLightsTest,
    &kVibratorTest, &kFlashTest,   &kHeadsetTest,  &kAudioOutTest, &kAudioInTest, &kFmTest,
    &kCameraTest,   &kSensorsTest, &kChargerTest,  &kBtTest,       &kWifiTest,    &kGpsTest,
    &kSimTest,      &kTCardTest,   &kWlanSelfTest, &kWlanTxTest,   &kWlanRxTest,
};

} // namespace

const Catalogue &catalogue() {
    // Built once, on the first call, from the addresses of the kinds inside the descriptors.
    static const Catalogue kCatalogue([] {
        std::vector<const TestKind *> kinds;
        for (const TestDescriptor *d : kTests)
            kinds.push_back(&d->kind);
        return kinds;
    }());
    return kCatalogue;
}

const TestDescriptor *descriptorOf(const std::string &test) {
    // The match is exact; runRow turns a null result into a failed row.
    for (const TestDescriptor *d : kTests)
        if (test == d->kind.name)
            return d;
    return nullptr;
}

std::vector<const TestDescriptor *> descriptors() {
    return std::vector<const TestDescriptor *>(std::begin(kTests), std::end(kTests));
}

} // namespace station
