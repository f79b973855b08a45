// The live view: a page served from the line process, over HTTP, that shows the board and takes
// the operator's answers. Updates are pushed (Server-Sent Events) as the board changes.
#pragma once

#include "view/board.h"

#include <memory>
#include <string>
#include <vector>

namespace station {

// Pages following the line at once: each holds a thread of the server for its event stream.
// Watching pages share kViewStreamsMax streams, at most kViewStreamsPerClient of them from one
// address; beyond that a page is refused (503). Pages opened with the token (answering) have
// kViewAnsweringStreams streams of their own besides, that no watching page can take.
constexpr int kViewStreamsMax = 8;
constexpr int kViewStreamsPerClient = 4;
constexpr int kViewAnsweringStreams = 2;
// Connections open at once from one address (a request being read, served or streamed), and in
// all. Beyond its bound, a client's oldest connection still sending its request is dropped for
// the new one (none: the new one is closed).
constexpr int kViewConnectionsPerClient = 32;
constexpr int kViewConnectionsMax = 128;
// A request's head (its line and headers together), its body, and the time to send them all.
constexpr size_t kViewHeadMax = 8192;
constexpr size_t kViewBodyMax = 4096;
constexpr int kViewRequestSeconds = 5;
// A stream whose page takes nothing of it (what was written stays unsent) is dropped after this.
constexpr int kViewUnreadSeconds = 10;

class ViewServer {
  public:
    ViewServer();
    ~ViewServer(); // stops
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Serves `board` on `address`:`port` (port 0: a free one) from threads of its own. `url` is
    // the view's address with the answering token ("http://127.0.0.1:8088/?token=..."): a page
    // opened without the token only watches. A request's Host must name the view: "localhost",
    // the address it is bound to or the one a connection came in on, or one of `hosts` (names
    // the station's machine goes by), each with the port. False with the reason (the port
    // taken, say).
    [[nodiscard]] bool start(Board *board, const std::string &address, int port,
                             const std::vector<std::string> &hosts, std::string *url,
                             std::string *error);
    // Ends every open page's stream and the server's threads; the board stays.
    void stop();
    int port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace station
