// Local (unix domain) sockets.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

// Connects a new socket of `type` to the local socket `name`. Returns the descriptor or -1.
int socket_local_client(const char *name, int namespace_id, int type);

#ifdef __cplusplus
}
#endif
