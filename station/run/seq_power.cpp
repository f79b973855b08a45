// Storage and power: the memory card and the charger.
#include "run/sequence.h"

namespace factory {

void seqTCard(Ctx &c, const TestSpec &t) {
    req::Reply r;
    if (!c.ask(kTCard, {0}, &r))
        return;
    if (r.result == 0)
        return c.pass("tcard: card present");
    c.fail("tcard: no card under the host controller (card missing, or host controller "
           "zelk-sdhci.0 or its block device not found)");
}

void seqCharger(Ctx &c, const TestSpec &t) {
    req::Reply r;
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

} // namespace factory
