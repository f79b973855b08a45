// The result store's benchmarks (tools/bench.sh):
//
//   store_bench put URL N     stores N runs of the demo's shape (25 rows, 40 measurements), each
//                             in its own transaction as a run stores it, on 8 slots, every 20th
//                             with a row passed on its retry and every 50th a lost link; prints
//                             the time per run of the first and the last 100 and their ratio
//   store_bench grow URL N    makes a store filled by put hold N runs (a multiple of those it
//                             holds) by copying them, later in time, with new run ids and their
//                             summaries (SQL inside the store), for the yield figure
//   store_bench yield URL     times requester yield's computation over the whole store (the best
//                             of 3)
//   store_bench attach URL N  stores N runs of the demo's shape, every other one a failing run
//                             with a failing run's attachments (the daemon's lines, the logcat
//                             window, the kernel's log, the properties, a second of microphone
//                             capture); prints the time per run with them and without
#include "records.h"
#include "store/store.h"
#include "yield/yield.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the system time during a run can't
// distort a figure.
double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::unique_ptr<station::Store> open(const std::string &url) {
    std::string error;
    auto s = station::storeOpen(url, 0, &error);
    if (!s) {
        fprintf(stderr, "store_bench: %s\n", error.c_str());
        exit(2);
    }
    return s;
}

long held(station::Store &s) {
    std::vector<station::Cells> rows;
    if (!s.db->exec("SELECT count(*) FROM runs", {}, &rows)) {
        fprintf(stderr, "store_bench: %s\n", s.db->error().c_str());
        exit(2);
    }
    return atol(rows[0][0]->c_str());
}

int put(const std::string &url, long n) {
    auto s = open(url);
    long base = held(*s);
    std::vector<double> ms;
    std::string error;
    const int64_t t0 = 1766300000000;
    for (long i = 0; i < n; i++) {
        station::Record r = records::demoShape(
            records::idOf(base + i, 0x0b), "B" + std::to_string((base + i) / 2),
            t0 + (base + i) * 30000, static_cast<unsigned>(base + i), i % 9 == 0);
        r.slot = "A" + std::to_string((base + i) % 8 + 1);
        if (i % 20 == 1)
            r.rows[1].attempts = 2;
        if (i % 50 == 7) {
            r.outcome = station::Outcome::LinkLost;
            r.reason = "link lost: the handset left the bridge";
            r.exitStatus = 2;
        }
        auto t = Clock::now();
        if (station::storePut(*s, r, &error) != 1) {
            fprintf(stderr, "store_bench: %s\n", error.c_str());
            return 2;
        }
        ms.push_back(msSince(t));
    }
    size_t k = std::min<size_t>(100, ms.size());
    double first = 0, last = 0, all = 0;
    for (size_t i = 0; i < k; i++) {
        first += ms[i] / k;
        last += ms[ms.size() - k + i] / k;
    }
    for (double m : ms)
        all += m / ms.size();
    if (getenv("QV_BENCH_BLOCKS")) {
        for (size_t b = 0; b + 1000 <= ms.size(); b += 1000) {
            double t = 0;
            for (size_t i = b; i < b + 1000; i++)
                t += ms[i] / 1000;
            fprintf(stderr, "  runs %zu..: %.3f ms\n", b, t);
        }
    }
    printf("put: runs=%ld per_run_ms=%.3f first100_ms=%.3f last100_ms=%.3f ratio=%.2f\n", n, all,
           first, last, first > 0 ? last / first : 0);
    return 0;
}

// Copies of the runs a fresh store holds (ids 1..held), each shifted by whole hours past the
// last, with their summaries.
int grow(const std::string &url, long n) {
    auto s = open(url);
    station::Db &db = *s->db;
    long base = held(*s);
    if (base == 0 || n % base != 0) {
        fprintf(stderr, "store_bench: grow: %ld is not a multiple of the %ld runs held\n", n, base);
        return 2;
    }
    bool pg = db.kind() == station::Db::Kind::Postgres;
    const int64_t kHour = 3600000;
    std::vector<station::Cells> rows;
    db.exec("SELECT min(placed_ms), max(placed_ms) FROM runs", {}, &rows);
    int64_t first = strtoll(rows[0][0]->c_str(), nullptr, 10);
    int64_t last = strtoll(rows[0][1]->c_str(), nullptr, 10);
    int64_t firstHour = first - first % kHour;
    int64_t span = (last - firstHour) / kHour * kHour + kHour;
    int64_t end = firstHour + span;
    for (long k = 1; k < n / base; k++) {
        std::string c = std::to_string(k);
        int64_t off = base * k, shift = span * k;
        const char *summaryCopy[] = {
            "INSERT INTO hour_rows (profile_name, station_name, hour_ms, writer, name, ran,"
            " failed, secs, unanswered, first_failed, retries) SELECT profile_name, station_name,"
            " hour_ms + $1, writer, name, ran, failed, secs, unanswered, first_failed, retries"
            " FROM hour_rows WHERE hour_ms < $2",
            "INSERT INTO hour_causes SELECT profile_name, station_name, hour_ms + $1, writer,"
            " name, measurement, cause, count FROM hour_causes WHERE hour_ms < $2",
            "INSERT INTO hour_values (profile_name, station_name, hour_ms, writer, row_name,"
            " name, unit, low, high, vary, count, vals, is_check, misses) SELECT profile_name,"
            " station_name, hour_ms + $1, writer, row_name, name, unit, low, high, vary, count,"
            " vals, is_check, misses FROM hour_values WHERE hour_ms < $2",
        };
        bool ok = db.begin() &&
                  db.exec(std::string("INSERT INTO runs (id, run_id, serial, profile_name,"
                                      " profile_sha256, station_name, station_sha256,"
                                      " operator_name, requester_version, daemon_version,"
                                      " start_ms, end_ms, outcome, exit_status, reason,"
                                      " imported_ms, clock_suspect, placed_ms, tested, cause,"
                                      " handset_serial, bridge_serial, mode, golden,"
                                      " golden_accepted, golden_check, slot)") +
                              (pg ? " OVERRIDING SYSTEM VALUE" : "") +
                              " SELECT id + $2, run_id || '-' || $1, serial || '-' || $1,"
                              " profile_name, profile_sha256, station_name, station_sha256,"
                              " operator_name, requester_version, daemon_version, start_ms + $3,"
                              " end_ms + $3, outcome, exit_status, reason, imported_ms,"
                              " clock_suspect, placed_ms + $3, tested, cause, handset_serial,"
                              " bridge_serial, mode, golden, golden_accepted, golden_check, slot"
                              " FROM runs WHERE id <= $4",
                          {c, off, shift, static_cast<int64_t>(base)}) &&
                  db.exec("INSERT INTO rows (run, position, name, test, result, seconds, detail,"
                          " attempts, unanswered) SELECT run + $1, position, name, test, result,"
                          " seconds, detail, attempts, unanswered FROM rows WHERE run <= $2",
                          {off, static_cast<int64_t>(base)}) &&
                  db.exec("INSERT INTO measurements (run, row, position, name, value, unit, low,"
                          " high, outcome, is_check) SELECT run + $1, row, position, name, value,"
                          " unit, low, high, outcome, is_check FROM measurements WHERE run <= $2",
                          {off, static_cast<int64_t>(base)}) &&
                  db.exec("INSERT INTO attributes (run, row, position, name, value) SELECT"
                          " run + $1, row, position, name, value FROM attributes WHERE run <= $2",
                          {off, static_cast<int64_t>(base)});
        for (const char *sql : summaryCopy)
            ok = ok && db.exec(sql, {shift, end});
        ok = ok && db.exec("COMMIT", {});
        if (!ok) {
            fprintf(stderr, "store_bench: grow: %s\n", db.error().c_str());
            return 2;
        }
    }
    if (pg)
        db.exec("VACUUM ANALYZE", {});
    printf("grow: runs=%ld\n", held(*s));
    return 0;
}

int yield(const std::string &url) {
    auto s = open(url);
    double best = 1e18;
    station::YieldReport y;
    std::string error;
    for (int i = 0; i < 3; i++) {
        auto t = Clock::now();
        if (!station::yieldCompute(*s, station::YieldQuery(), &y, &error)) {
            fprintf(stderr, "store_bench: %s\n", error.c_str());
            return 2;
        }
        best = std::min(best, msSince(t));
    }
    long values = 0;
    for (const auto &m : y.measurements)
        values += m.count;
    printf("yield: runs=%d measurements=%ld ms=%.1f\n", y.runs, values, best);
    return 0;
}

// A log of about `bytes` bytes in lines as the handset writes them (text that compresses as
// logs do).
std::string logText(size_t bytes, unsigned seed) {
    std::string out;
    char line[160];
    for (unsigned i = 0; out.size() < bytes; i++) {
        seed = seed * 1103515245u + 12345u;
        snprintf(line, sizeof line,
                 "12-21 05:%02u:%02u.%03u  %4u  %4u D quilvent: request %u sub %u result %d\n",
                 (i / 600) % 60, (i / 10) % 60, (seed >> 8) % 1000, 900 + (seed >> 20) % 90,
                 910 + (seed >> 12) % 40, i, (seed >> 16) % 40, static_cast<int>(seed % 7) - 3);
        out += line;
    }
    out.resize(bytes);
    return out;
}

int attach(const std::string &url, long n) {
    auto s = open(url);
    long base = held(*s);
    std::string error;
    const int64_t t0 = 1766300000000;
    double with = 0, without = 0;
    long withN = 0, withoutN = 0;
    size_t bytes = 0;
    for (long i = 0; i < n; i++) {
        long k = base + i;
        bool attached = i % 2 == 1;
        station::Record r = records::demoShape(records::idOf(k, 0x0c), "A" + std::to_string(k),
                                               t0 + k * 30000, static_cast<unsigned>(k), attached);
        if (attached) {
            unsigned seed = static_cast<unsigned>(k);
            r.attachments = {
                records::attachment("daemon.log", "text/plain", logText(64 << 10, seed)),
                records::attachment("logcat.txt", "text/plain", logText(512 << 10, seed + 1)),
                records::attachment("kernel.txt", "text/plain", logText(64 << 10, seed + 2)),
                records::attachment("props.txt", "text/plain", logText(4 << 10, seed + 3)),
                records::attachment("audio-in-builtin.wav", "audio/wav",
                                    records::binaryBytes(32044, seed)),
            };
            for (const auto &a : r.attachments)
                bytes += a.bytes.size();
        }
        auto t = Clock::now();
        if (station::storePut(*s, r, &error) != 1) {
            fprintf(stderr, "store_bench: %s\n", error.c_str());
            return 2;
        }
        double ms = msSince(t);
        (attached ? with : without) += ms;
        (attached ? withN : withoutN)++;
    }
    double w = withN ? with / withN : 0, wo = withoutN ? without / withoutN : 0;
    printf("attach: runs=%ld bytes_per_run=%zu with_ms=%.3f without_ms=%.3f ratio=%.2f\n", n,
           withN ? bytes / withN : 0, w, wo, wo > 0 ? w / wo : 0);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "put") == 0)
        return put(argv[2], atol(argv[3]));
    if (argc == 4 && strcmp(argv[1], "grow") == 0)
        return grow(argv[2], atol(argv[3]));
    if (argc == 3 && strcmp(argv[1], "yield") == 0)
        return yield(argv[2]);
    if (argc == 4 && strcmp(argv[1], "attach") == 0)
        return attach(argv[2], atol(argv[3]));
    fprintf(stderr, "usage: store_bench put URL N | grow URL N | yield URL | attach URL N\n");
    return 1;
}
