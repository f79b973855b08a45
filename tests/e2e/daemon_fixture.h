// A daemon on a simulated handset, driven through the requester.
#pragma once

#include "handset.h"
#include "link/daemon_link.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Long enough for start-up (the framework stop pauses about half a second) on a slow machine.
constexpr int kConnectMs = 20000;
constexpr int kReplyMs = 10000;

// Polls `cond` every 20 ms until it holds: true, or false once `timeout_ms` have passed.
inline bool waitUntil(const std::function<bool()> &cond, int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The lines of a growing log (a call log, the driver's requests) that came since the last take.
class FreshLines {
  public:
    std::vector<std::string> take(const std::vector<std::string> &all) {
        size_t from = seen_ < all.size() ? seen_ : all.size();
        seen_ = all.size();
        return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
    }

  private:
    size_t seen_ = 0;
};

// Sends `events` to input device 0 from `startMs` on, every `everyMs` until stopped: a press,
// then a read without a key event (nothing shown), by turns.
class Presser {
  public:
    Presser(handset::Handset &h, std::vector<handset::InputEvent> events, int startMs, int everyMs)
        : thread_([&h, events, startMs, everyMs, this] {
              for (int t = 0; t < startMs && !stop_; t += 10)
                  usleep(10000);
              for (bool press = true; !stop_; press = !press) {
                  if (press)
                      h.sendInput(0, events);
                  else
                      h.sendInput(0, {{EV_SYN, SYN_REPORT, 0}});
                  for (int t = 0; t < everyMs && !stop_; t += 10)
                      usleep(10000);
              }
          }) {}
    ~Presser() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The keypad of the test driver: volume-up on GPIO 37, input device 0.
inline void withKeypad(handset::Handset &h) {
    h.installTestDriver();
    h.setKeyGpio(KEY_VOLUMEUP, 37);
    h.addInputDevice(0, "qmx-keypad");
}

// A handset and server of their own, for one case of a table of cases: configure `phone`, then
// start() listens, starts the daemon and waits for its hello.
struct Session {
    testing::AssertionResult start() {
        if (srv.listen() != station::Status::Ok)
            return testing::AssertionFailure() << "listen: " << srv.error();
        pid = phone.startDaemon();
        if (srv.waitDaemon(kConnectMs) != station::Status::Ok)
            return testing::AssertionFailure() << "daemon: " << srv.error();
        return testing::AssertionSuccess();
    }

    handset::Handset phone;
    station::Server srv;
    pid_t pid = -1;
};

class DaemonTest : public testing::Test {
  protected:
    // Listens, starts the daemon and waits for its hello.
    void start() {
        ASSERT_EQ(server.listen(), station::Status::Ok) << server.error();
        hs.startDaemon();
        ASSERT_EQ(server.waitDaemon(kConnectMs), station::Status::Ok) << server.error();
    }

    station::Reply ask(uint8_t subcmd, const std::vector<uint8_t> &payload = {},
                       const station::FrameOptions &options = {}) {
        station::Reply reply;
        station::Status s = server.request(subcmd, payload, &reply, kReplyMs, options);
        EXPECT_EQ(s, station::Status::Ok) << server.error();
        return reply;
    }

    // The reply to a request that answers -1, checking that nothing follows it.
    void expectFailureOnly(uint8_t subcmd, const std::vector<uint8_t> &payload = {}) {
        station::Reply reply = ask(subcmd, payload);
        EXPECT_EQ(reply.result, -1) << "sub-command " << int(subcmd);
        std::vector<uint8_t> extra;
        EXPECT_EQ(server.readRaw(&extra, 64, 100), station::Status::Timeout) << extra.size();
    }

    handset::Handset hs;
    station::Server server;
};
