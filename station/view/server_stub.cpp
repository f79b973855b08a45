// Stands in for the live view until its server is built: --view says it is not there.
#include "view/server.h"

namespace factory {

struct ViewServer::Impl {};
ViewServer::ViewServer() = default;
ViewServer::~ViewServer() = default;
bool ViewServer::start(Board *, const std::string &, int, std::string *, std::string *error) {
    *error = "the live view is not built in";
    return false;
}
void ViewServer::stop() {}
int ViewServer::port() const { return 0; }

} // namespace factory
