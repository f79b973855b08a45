// The daemon's own permission service. The framework's permission controller ("permission"
// at the service manager) stops with the framework, and the media server asks it whether the
// daemon may record and change the routing: before its first audio or FM call the daemon
// registers a controller of its own under that name, which grants every check made for the
// daemon's process and refuses every other caller. It is called back only as a nested binder
// call on the thread that is waiting in the media call (the daemon starts no binder threads).
#pragma once

// Registers the controller unless a "permission" service is registered already (the
// framework's, or the daemon's from an earlier call). Always 0.
int permInstallService();
