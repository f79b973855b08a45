// What the other simulated services ask of the simulated service manager.
#pragma once

namespace qvplat {

// Whether the handset lists `name` as a service of another process.
bool serviceListed(const char *name);

} // namespace qvplat
