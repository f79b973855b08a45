// The factory's system around the station: asked before a run whether the unit is due here
// (POST URL/check), told every run's report after it (POST URL/publish), over HTTP(S) with JSON;
// the reports it did not take kept in a local outbox and delivered later. And the station's
// retest limit: a serial that failed too often here is sent to repair, until a release.
//
// Result contract: nothing throws; the functions return false (or a reason) with the message.
// The token is sent in the Authorization header only: no message, note or record holds it.
#pragma once

#include "model/profile.h"
#include "model/record.h"

#include <string>
#include <vector>

namespace station {

// The factory's link as the station file names it, its token read.
struct Factory {
    FactorySettings settings;
    std::string token; // "" none
};

// Reads the token file (it must be the owner's alone: no access for group or others) and
// makes the outbox when the station publishes. False with the reason ("FILE: its mode is 0644:
// the token must be readable by its owner only (chmod 600)").
[[nodiscard]] bool factoryOpen(const FactorySettings &settings, Factory *out, std::string *error);

// What a check asks about: the unit and where it is.
struct CheckAsk {
    std::string serial, station, slot, profileName, profileSha256, operatorName;
};

// The factory's answer to a check: allowed, refused with its reason, or none to be had (no
// answer within the time, a fault of the connection, a status other than 200, a body that is not
// {"allow": true} or {"allow": false, "reason": "..."}: `reason` says which).
struct CheckAnswer {
    enum Kind { Allow, Refuse, Offline } kind = Offline;
    std::string reason;
};
CheckAnswer factoryCheck(const Factory &f, const CheckAsk &ask);

// Posts a run's JSON report to URL/publish: true once the factory answered 2xx.
[[nodiscard]] bool factoryPublish(const Factory &f, const std::string &report, std::string *why);

// The outbox: the reports to publish still, by run id (a run put twice is kept once).
[[nodiscard]] bool outboxPut(const std::string &path, const std::string &runId,
                             const std::string &report, const std::string &why, std::string *error);
// Publishes what waits in the outbox, oldest first: each delivered removed from it, the first
// that fails ends the round (the factory is away). `delivered` and `left` count; false on a
// fault of the outbox itself (`error`); a report not delivered is no fault (`why` says why).
[[nodiscard]] bool outboxDeliver(const Factory &f, int *delivered, int *left, std::string *why,
                                 std::string *error);

// Before a run: whether the unit is to be tested. The retest limit first (the store's runs at
// this station, `storeUrl`, "" none), then the factory's check. "" to run it, else the reason
// of a run not tested ("not tested: refused by the factory: REASON", "not tested: to repair:
// failed 3 times here since 09:12"); `notes` get what the run should record besides (the factory
// not answering and the run let through, the retest limit not checked).
std::string factoryGate(const Factory *f, const Station &st, const std::string &storeUrl,
                        const CheckAsk &ask, std::vector<std::string> *notes);

// After a run: its report published, else kept in the outbox. The line to say (on standard
// output when `*ok`, else standard error): "published to the factory", "not published (WHY):
// kept in the outbox PATH", "not published (WHY) and not kept: WHY".
std::string factoryAfterRun(const Factory &f, const Record &rec, bool *ok);

// The station file's limits and the store, checked at start: a retest limit needs a store of
// the runs. False with the reason.
[[nodiscard]] bool retestCheck(const Station &st, const std::string &storeUrl, std::string *error);

} // namespace station
