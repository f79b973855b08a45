// The WLAN RF rows: the chip's test mode driven with the handset's RF tool (wlrf) and, for the
// transmitter and the receiver, the tester on the network. Each test's parameters, its
// descriptor (seq_wlan.cpp), and the pure pieces of reading the tool's answers.
#pragma once

#include "run/descriptor.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace station {

using Limits = std::pair<std::optional<double>, std::optional<double>>;

// What every RF row sets on the chip; the optional ones only when the row names them.
struct WlanCommon {
    std::string iface = "wlan0";
    std::optional<int> rate, power, bandwidthMhz, preamble, guardInterval;
};

struct WlanSelfParams {
    WlanCommon set;
    int channel = 6;
    int txCount = 100;
};

struct WlanTxParams {
    WlanCommon set;
    int channel = 0;
    Limits powerDbm, evmDb, ferrPpm, maskDb;
};

struct WlanRxParams {
    WlanCommon set;
    int channel = 0;
    double levelDbm = 0; // at the handset
    int frames = 1000;
    double perMax = 0.1;
    Limits rssiDbm;
};

extern const TestDescriptor kWlanSelfTest;
extern const TestDescriptor kWlanTxTest;
extern const TestDescriptor kWlanRxTest;

// The tool's answer: its exit status from the shell's last line ("qv-exit=N"; -1 without it)
// and the text of its "ret: ... :end" line ("" with none), the rest of the output in *text.
struct WlrfAnswer {
    int status = -1;
    bool hasRet = false;
    std::string ret; // between "ret: " and " :end"
    std::string text;
};
WlrfAnswer wlrfAnswer(const std::string &output);
// The shell command that runs `words` with the tool and reports its exit status.
std::string wlrfCommand(const std::string &tool, const std::string &iface,
                        const std::string &words);

// PER of `received` frames of `sent`: 1 - received / sent, at least 0.
double packetErrorRate(long received, long sent);

// A tester's number (NR1, NR2, NR3): false for another text or 9.91E37 ("no measurement").
[[nodiscard]] bool testerNumber(const std::string &text, double *value, bool *none);

} // namespace station
