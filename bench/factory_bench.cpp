// The factory's check and publish (tools/bench.sh):
//
//   factory_bench N     N runs' worth of the station's exchanges with a factory on the loopback
//                       (the tests' factory server, factory_peer.h, with a token): the check
//                       before a run, and the publish of a demo-shaped run's report (25 rows, 40
//                       measurements) after it; prints the medians and their sum, what the
//                       factory adds to a run
#include "factory/factory.h"
#include "factory_peer.h"
#include "records.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 0;
    if (n <= 0) {
        fprintf(stderr, "usage: factory_bench N\n");
        return 2;
    }
    char dir[] = "/tmp/qvfactorybench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("factory_bench: mkdtemp");
        return 2;
    }
    std::string token = std::string(dir) + "/token";
    FILE *f = fopen(token.c_str(), "w");
    if (!f || fputs("bench-token\n", f) < 0 || fclose(f) != 0 || chmod(token.c_str(), 0600)) {
        perror("factory_bench: token");
        return 2;
    }
    factorypeer::Peer peer;
    if (!peer.start()) {
        fprintf(stderr, "factory_bench: no port on the loopback\n");
        return 2;
    }
    peer.setToken("bench-token");
    station::FactorySettings settings;
    std::string why, error;
    if (!station::parseFactoryUrl(peer.url(), false, &settings, &why)) {
        fprintf(stderr, "factory_bench: %s\n", why.c_str());
        return 2;
    }
    settings.url = peer.url();
    settings.tokenFile = token;
    settings.outbox = std::string(dir) + "/outbox.db";
    station::Factory factory;
    if (!station::factoryOpen(settings, &factory, &error)) {
        fprintf(stderr, "factory_bench: %s\n", error.c_str());
        return 2;
    }
    station::Station st;
    st.name = "bench";
    std::vector<double> check, publish;
    for (int i = 0; i < n; i++) {
        station::CheckAsk ask{"SN" + std::to_string(i), "bench", "A1", "model-a",
                              std::string(64, 'a'),     "op"};
        std::vector<std::string> notes;
        Clock::time_point t = Clock::now();
        std::string due = station::factoryGate(&factory, st, "", ask, &notes);
        check.push_back(msSince(t));
        station::Record rec = records::demoShape(records::idOf(i), ask.serial,
                                                 1767000000000 + i * 60000LL, i, i % 5 == 0);
        bool ok = false;
        t = Clock::now();
        std::string said = station::factoryAfterRun(factory, rec, &ok);
        publish.push_back(msSince(t));
        if (!due.empty() || said != "published to the factory") {
            fprintf(stderr, "factory_bench: run %d: %s%s\n", i, due.c_str(), said.c_str());
            return 2;
        }
    }
    peer.stop();
    if (system(("rm -rf " + std::string(dir)).c_str()) != 0) {
    }
    double c = median(check), p = median(publish);
    printf("factory: runs=%d check_ms=%.3f publish_ms=%.3f added_ms=%.3f\n", n, c, p, c + p);
    return 0;
}
