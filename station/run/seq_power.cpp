// Storage and power: the memory card and the charger. Each test: its sequence, its descriptor.
#include "run/seq_power.h"

namespace station {

static void seqTCard(Ctx &c, const TestSpec &t) {
    station::Reply r;
    if (!c.ask(kTCard, {0}, &r))
        return;
    if (r.result == 0)
        return c.pass("tcard: card present");
    c.fail("tcard: no card under the host controller (card missing, or host controller "
           "zelk-sdhci.0 or its block device not found)");
}

const TestDescriptor kTCardTest = {
    {"tcard", "", "a memory card sits under the SD host controller", parseNoParams,
     describeNoParams, 0},
    seqTCard,
};

static void seqCharger(Ctx &c, const TestSpec &t) {
    station::Reply r;
    if (!c.ask(kCharger, {1}, &r))
        return;
    if (r.result != 0)
        return c.fail("charger: charging not switched on (no stop-charge switch, or it refused "
                      "the write)");
    if (!c.ask(kCharger, {2}, &r))
        return;
    if (r.result != 0)
        return c.fail("charger: no charge current (charger unplugged, battery full, or the "
                      "current files missing)");
    c.pass("charger: charge current flows");
}

// A run leaves charging enabled first, as a run ends.
static const ColdClose kChargerTestCold[] = {{kCharger, 1, {1}}};

const TestDescriptor kChargerTest = {
    {"charger", "", "charging switches on and the daemon sees charge current", parseNoParams,
     describeNoParams, 0},
    seqCharger,
    coldCloses(kChargerTestCold),
};

} // namespace station
