// The line: one station process that runs every handset plugged into the station side by side.
// It follows the bridge's list; a handset that reaches the `device` state in a free slot starts
// a run at once on a thread of its own (the relay, the forward, the daemon, the profile, as
// `requester run --handset adb:SERIAL` runs it); each run's record is stored as it ends, its
// reports written, and the slot keeps its result until the handset leaves (a lost link's, until a
// handset is in the slot again). A handset the station can't run (no relay for its ABI) is no
// run of it: its slot says why, nothing is stored, until it leaves. The board holds what
// the operator sees; the questions of every slot are asked there and answered through it (the
// live view, the terminal, the answer stream).
#pragma once

#include "factory/factory.h"
#include "link/bridge.h"
#include "model/profile.h"
#include "model/record.h"
#include "model/text_input.h"
#include "run/sequence.h"

#include <string>
#include <vector>

namespace station {

struct LineSetup {
    std::string adb;          // the bridge's client
    station::RelaySet relays; // the relays to push, by the handset's ABI
    Profile profile;
    std::vector<TestSpec> items; // the profile's rows
    // With the station's golden handsets: the profile they run and its rows. Every slot is
    // locked until a golden handset's run there is accepted (line/line.cpp).
    Profile goldenProfile;
    std::vector<TestSpec> goldenItems;
    RunMode mode = RunMode::Production; // stored with each run
    Station station;
    std::string store, spool; // "" none
    std::string reports;      // a directory for each run's JSON and JUnit reports, "" none
    std::string operatorName;
    // The live view: served when `view`, on viewAddress:viewPort (port 0: a free one).
    bool view = false;
    std::string viewAddress;
    int viewPort = 0;
    // The answer lines ("SLOT ROW y|n"): the inputs read (standard input, the answer stream),
    // each until its end (a FIFO's has none), which is said once.
    std::vector<TextInput> answers;
    // The factory's system (its url "": none): asked before each run, told each run after it,
    // the outbox retried in the background every retry_ms from the line's start.
    Factory factory;
    // The process's signals: what aborts every running slot (the first), what ends them at once
    // (the second); abortFd and atOnceFd readable after each.
    Control control;
};

// Runs the line until a signal ends it: every running slot aborts as a run aborts, every record
// is stored, the threads joined. Its exit status: 4 after a signal, 1 when it could not start
// (the view's port taken, no thread) or could wait no more (its poll failed: said with why).
int lineRun(const LineSetup &setup);

// A report's file name for a run: the serial, the start's UTC time and the run id,
// "SERIAL-20261221T130000Z-RUNID" (no extension). A serial of [A-Za-z0-9._-] only that does not
// begin with "." is kept as it is; another (or none) becomes its characters of that alphabet
// without leading dots ("serial" when none is left), "+" and the first 8 hex digits of the whole
// serial's SHA-256: ".x" is "x+1c2f...", "" is "serial+e3b0c442". A name never begins with a dot.
std::string lineReportName(const std::string &serial, int64_t startMs, const std::string &runId);

// A scan line "SLOT scan LABEL" (the label: the rest of the line, its blanks around taken);
// false for another form.
[[nodiscard]] bool parseScanLine(const std::string &line, std::string *slot, std::string *label);

// An answer line "SLOT ROW y|n", or "SLOT y|n" (`row` ""; the slot's one question), blanks around
// and between the words taken; false for another form.
[[nodiscard]] bool parseAnswerLine(const std::string &line, std::string *slot, std::string *row,
                                   bool *yes);

} // namespace station
