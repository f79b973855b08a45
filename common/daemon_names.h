/* The daemon's end of its link, as the daemon, the relay and the station all name it: the socket
 * the daemon connects to and the hello it sends first. C and C++ alike (the target code's C++11
 * and the station's C++17, the benchmarks' C peer): constants only, the C library's headers
 * only. */
#pragma once

/* The abstract unix socket the daemon connects to as a client, where the engineering-mode server
 * (the station, or the relay in its place) listens; its address holds no terminating zero. */
static const char kDaemonSocketName[] = "eng_quilvnt_sck";

/* The daemon's hello, the connection's first bytes once its server passed the peer check: sent
 * without the terminating zero, kDaemonHelloSize bytes. */
static const char kDaemonHello[] = "ImQuilvent";
enum { kDaemonHelloSize = 10 };

#ifdef __cplusplus
static_assert(sizeof kDaemonHello - 1 == kDaemonHelloSize, "the hello is 10 bytes");
#else
_Static_assert(sizeof kDaemonHello - 1 == kDaemonHelloSize, "the hello is 10 bytes");
#endif
