// The live view: a page served from the line process, over HTTP, that shows the board and takes
// the operator's answers. Updates are pushed (Server-Sent Events) as the board changes.
#pragma once

#include "view/board.h"

#include <memory>
#include <string>

namespace factory {

// Pages open at once: each holds a thread of the server for its event stream; one more is
// refused (503), so that the page, the state and the answers always find a thread.
constexpr int kViewStreamsMax = 8;

class ViewServer {
  public:
    ViewServer();
    ~ViewServer(); // stops
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Serves `board` on `address`:`port` (port 0: a free one) from threads of its own. `url` is
    // the view's address with the answering token ("http://127.0.0.1:8088/?token=..."): a page
    // opened without the token only watches. False with the reason (the port taken, say).
    [[nodiscard]] bool start(Board *board, const std::string &address, int port, std::string *url,
                             std::string *error);
    // Ends every open page's stream and the server's threads; the board stays.
    void stop();
    int port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace factory
