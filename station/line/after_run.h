// The line's handset after its run and the operator's controls of a slot: what the operator is
// told to do with a handset whose run ended, the power commands the station sends through the
// bridge (a reboot back to normal operation, a power-off), and the control lines of the
// terminal ("SLOT retest", "SLOT abort").
#pragma once

#include "model/profile.h"
#include "model/record.h"

#include <string>

namespace station {

// What the operator does with a handset whose run ended so: the station file's "instructions"
// for the outcome, else the default ("passed: remove it", "failed: to the repair bin", ...).
std::string afterRunInstruction(const Station &station, Outcome outcome);

// Reboots the handset `serial` through the bridge (`reboot`, or `reboot -p` for a power-off),
// as root. The command's shell goes with the handset: its end is no fault. False with why when
// the bridge could not send it (no such handset, the server away).
[[nodiscard]] bool handsetPower(const std::string &adb, const std::string &serial, bool powerOff,
                                std::string *why);

// A control line "SLOT retest" or "SLOT abort" (blanks around and between the words taken);
// false for another line.
[[nodiscard]] bool parseControlLine(const std::string &line, std::string *slot,
                                    std::string *action);

} // namespace station
