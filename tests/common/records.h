// Run records for the store's tests and benchmarks, made by hand (no daemon needed).
#pragma once

#include "model/profile.h"
#include "model/record.h"

#include <stdio.h>

#include <string>

namespace records {

// A UUID-shaped id from a number.
inline std::string idOf(long n, int salt = 0) {
    // The id takes 36 characters and a terminator while `n` fits in 12 hex digits: idOf(255, 1)
    // gives 00000001-0000-4000-8000-0000000000ff. A wider `n` lengthens the last group, and
    // snprintf cuts what passes the buffer.
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012lx", salt, n);
    return buf;
}

inline station::Measurement meas(const std::string &name, double v, std::optional<double> low,
                                 std::optional<double> high, const std::string &unit = "") {
    station::Measurement m;
    m.name = name;
    m.value = v;
    m.unit = unit;
    m.low = low;
    m.high = high;
    bool in = (!low || v >= *low) && (!high || v <= *high);
    m.outcome = in ? station::Result::Pass : station::Result::Fail;
    m.check = station::exactLimits(low, high); // as a run marks it
    return m;
}

inline station::Row row(int position, const std::string &name, station::Result r,
                        const std::string &detail = "") {
    station::Row w;
    w.position = position;
    w.name = name;
    w.test = name.substr(0, name.find('['));
    w.result = r;
    w.detail = detail.empty() ? name + ": " + station::resultName(r) : detail;
    w.seconds = 0.25;
    w.attempts = r == station::Result::Skip ? 0 : 1;
    return w;
}

inline station::Record run(const std::string &id, const std::string &serial, int64_t startMs) {
    station::Record rec;
    rec.runId = id;
    rec.serial = serial;
    rec.profileName = "model-a";
    rec.profileSha256 = std::string(64, 'a');
    rec.stationName = "line-1";
    rec.stationSha256 = std::string(64, 'b');
    rec.operatorName = "op";
    rec.requesterVersion = "0.3.1";
    rec.daemonVersion = "Version 1.0";
    rec.startMs = startMs;
    rec.endMs = startMs + 60000;
    return rec;
}

// A run of the demo's shape: 25 rows, 40 measurements (rows 1..20 with two each); `fail` makes
// the memory card row fail.
inline station::Record demoShape(const std::string &id, const std::string &serial, int64_t startMs,
                                 unsigned seed, bool fail) {
    station::Record rec = run(id, serial, startMs);
    for (int i = 1; i <= 25; i++) {
        std::string name = i == 3 ? "tcard" : "test" + std::to_string(i);
        station::Row w =
            row(i, name, i == 3 && fail ? station::Result::Fail : station::Result::Pass);
        if (i <= 20) {
            seed = seed * 1103515245u + 12345u;
            double v = 1000 + (seed >> 16) % 200;
            w.measurements.push_back(meas("level", v, 900.0, 1300.0, "rms"));
            w.measurements.push_back(
                meas("signal_dbm", -40.0 - (seed >> 8) % 30, -80.0, {}, "dBm"));
        }
        rec.rows.push_back(w);
    }
    rec.outcome = fail ? station::Outcome::Fail : station::Outcome::Pass;
    rec.exitStatus = fail ? 3 : 0;
    return rec;
}

// An attachment of these bytes, its SHA-256 made from them.
inline station::Attachment attachment(const std::string &name, const std::string &type,
                                      const std::string &bytes) {
    return {name, type, bytes, station::sha256Hex(bytes)};
}

// Bytes that text would not carry whole: every byte value, NUL and invalid UTF-8 among them,
// `n` of them.
inline std::string binaryBytes(size_t n, unsigned seed = 1) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<char>(i < 256 ? i : (seed = seed * 1103515245u + 12345u) >> 16);
    return b;
}

// A failing run's attachments as a run keeps them: the daemon's lines, a capture in binary, an
// empty log; and a note about what could not be kept.
inline void attachSome(station::Record *rec) {
    rec->attachments.push_back(
        attachment("daemon.log", "text/plain", "line 1 of " + rec->runId + "\nline 2\n"));
    rec->attachments.push_back(
        attachment("audio-in-builtin.wav", "audio/wav", binaryBytes(70000, rec->startMs & 0xff)));
    rec->attachments.push_back(attachment("kernel.txt", "text/plain", ""));
    rec->notes.push_back("attachment logcat.txt: not readable: no such file");
}

} // namespace records
