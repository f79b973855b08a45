// Following the bridge's list of handsets as it changes: `adb track-devices -l` as a long-lived
// child, each list it sends as it comes; when tracking can't be had (a client that does not
// know it, a server that keeps refusing), `adb devices -l` once a second instead. A server that
// ends (killed, restarted) is told, and the handsets the bridge reached over TCP (`adb connect`,
// serials HOST:PORT) that it listed when it ended are connected again to the server that
// follows, on a thread of their own (a connection may take its time; the lists go on). A handset
// that can't be connected again is forgotten: it is connected again after a later restart only
// once it is listed again (the operator's own `adb connect`).
#pragma once

#include "line/bridge_list.h"

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace station {

class BridgeFollow {
  public:
    // `onList`: each whole list, from the follower's thread; `restarted` true for the list that
    // follows the server's end (an empty one: every handset left with it). `onNote`: a line for
    // the operator (a reconnection that failed), from either thread.
    using OnList = std::function<void(const std::vector<BridgeDevice> &list, bool restarted)>;
    BridgeFollow(std::string adb, OnList onList, std::function<void(const std::string &)> onNote);
    ~BridgeFollow(); // stop()
    BridgeFollow(const BridgeFollow &) = delete;
    BridgeFollow &operator=(const BridgeFollow &) = delete;

    [[nodiscard]] bool start(std::string *error);
    // Ends the tracking child and the thread; no list comes after it returns.
    void stop();
    // Whether it follows by polling now (tracking could not be had).
    bool polling() const { return polling_; }

  private:
    void loop();
    // One tracking child's life: the lists it sent (0: none before it ended).
    int trackOnce();
    void pollOnce();
    // The reconnecting thread: each server's handsets to connect again, tried until connected
    // or out of tries, then forgotten.
    void reconnectLoop();
    // One round of `adb connect` for the handsets still to connect; false when stopping.
    bool reconnectRound(bool last);
    void told(const std::vector<BridgeDevice> &list, bool restarted);
    // Pauses `ms`, or less when stop() is called; false once stopping.
    bool pause(int ms);

    std::string adb_;
    OnList onList_;
    std::function<void(const std::string &)> onNote_;
    std::thread thread_;
    int stop_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> polling_{false};
    std::mutex childLock_;
    pid_t child_ = -1;
    // The follower's own.
    std::set<std::string> tcpListed_; // the TCP handsets of the last list
    bool serverSeen_ = false;         // a server has answered (a later end is a restart)
    bool awaitingServer_ = false;     // a restart: the next list is the new server's
    // The reconnecting thread's: what it connects again, and when (the new server listed).
    std::thread reconnector_;
    std::mutex reconnectLock_;
    std::condition_variable reconnectWake_;
    std::set<std::string> toReconnect_;
    bool reconnectNow_ = false;
};

} // namespace station
