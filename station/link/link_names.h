/* The daemon link's names, for C and C++: the requester's link and the benchmarks' peers. */
#pragma once

#ifdef __cplusplus
namespace req {
#endif

/* The abstract unix socket the daemon connects to (its address holds no terminating zero). */
static const char kDefaultName[] = "eng_quilvnt_sck";
/* The daemon's hello, the connection's first bytes, sent without the terminating zero. */
static const char kHello[] = "ImQuilvent";

#ifdef __cplusplus
} // namespace req
#endif
