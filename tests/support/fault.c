// libqvfault.so, loaded into a program under test with LD_PRELOAD: the calls that QV_FAULT
// names fail as the system would fail them, so that a test sees what the program does then.
//
//   QV_FAULT=NAME[@N[-]][,NAME[@N[-]]...]
//
// NAME alone: every call of it fails; NAME@N: its Nth call (counted from the program's start,
// 1 the first); NAME@N-: its Nth and every later one. QV_FAULT is read at each call, so a
// test may set it for a while in its own process. pthread_create fails with EAGAIN (no thread
// to be had), the spawn set-up calls with ENOMEM (those that take no memory, EINVAL). Every other
// call, and every call when QV_FAULT is unset, goes on to the C library's own.
//
// A test tool: no program of the build links it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>

enum {
    kPthreadCreate,
    kFileActionsInit,
    kFileActionsAddopen,
    kFileActionsAdddup2,
    kAttrInit,
    kAttrSetsigdefault,
    kAttrSetsigmask,
    kAttrSetflags,
    kCalls
};

static const char *const kNames[kCalls] = {
    "pthread_create",
    "posix_spawn_file_actions_init",
    "posix_spawn_file_actions_addopen",
    "posix_spawn_file_actions_adddup2",
    "posix_spawnattr_init",
    "posix_spawnattr_setsigdefault",
    "posix_spawnattr_setsigmask",
    "posix_spawnattr_setflags",
};

static unsigned long sCalls[kCalls];

// Whether this call of `which` (counted here) is to fail.
static int faultCall(int which) {
    unsigned long n = __atomic_add_fetch(&sCalls[which], 1, __ATOMIC_ACQ_REL);
    const char *rules = getenv("QV_FAULT");
    if (rules == NULL)
        return 0;
    const char *name = kNames[which];
    size_t len = strlen(name);
    for (const char *at = rules; *at;) {
        const char *end = strchr(at, ',');
        if (end == NULL)
            end = at + strlen(at);
        if ((size_t)(end - at) >= len && strncmp(at, name, len) == 0) {
            const char *rest = at + len;
            if (rest == end)
                return 1;
            if (*rest == '@') {
                char *after;
                unsigned long from = strtoul(rest + 1, &after, 10);
                if (after == end && n == from)
                    return 1;
                if (after + 1 == end && *after == '-' && n >= from)
                    return 1;
            }
        }
        at = *end ? end + 1 : end;
    }
    return 0;
}

static void *nextCall(int which) { return dlsym(RTLD_NEXT, kNames[which]); }

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
    if (faultCall(kPthreadCreate))
        return EAGAIN;
    int (*next)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = (int (*)(
        pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))nextCall(kPthreadCreate);
    return next(thread, attr, start, arg);
}

int posix_spawn_file_actions_init(posix_spawn_file_actions_t *fa) {
    if (faultCall(kFileActionsInit))
        return ENOMEM;
    int (*next)(posix_spawn_file_actions_t *) =
        (int (*)(posix_spawn_file_actions_t *))nextCall(kFileActionsInit);
    return next(fa);
}

int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *fa, int fd, const char *path,
                                     int flags, mode_t mode) {
    if (faultCall(kFileActionsAddopen))
        return ENOMEM;
    int (*next)(posix_spawn_file_actions_t *, int, const char *, int, mode_t) = (int (*)(
        posix_spawn_file_actions_t *, int, const char *, int, mode_t))nextCall(kFileActionsAddopen);
    return next(fa, fd, path, flags, mode);
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *fa, int fd, int newfd) {
    if (faultCall(kFileActionsAdddup2))
        return ENOMEM;
    int (*next)(posix_spawn_file_actions_t *, int, int) =
        (int (*)(posix_spawn_file_actions_t *, int, int))nextCall(kFileActionsAdddup2);
    return next(fa, fd, newfd);
}

int posix_spawnattr_init(posix_spawnattr_t *attr) {
    if (faultCall(kAttrInit))
        return ENOMEM;
    int (*next)(posix_spawnattr_t *) = (int (*)(posix_spawnattr_t *))nextCall(kAttrInit);
    return next(attr);
}

int posix_spawnattr_setsigdefault(posix_spawnattr_t *attr, const sigset_t *set) {
    if (faultCall(kAttrSetsigdefault))
        return EINVAL;
    int (*next)(posix_spawnattr_t *, const sigset_t *) =
        (int (*)(posix_spawnattr_t *, const sigset_t *))nextCall(kAttrSetsigdefault);
    return next(attr, set);
}

int posix_spawnattr_setsigmask(posix_spawnattr_t *attr, const sigset_t *set) {
    if (faultCall(kAttrSetsigmask))
        return EINVAL;
    int (*next)(posix_spawnattr_t *, const sigset_t *) =
        (int (*)(posix_spawnattr_t *, const sigset_t *))nextCall(kAttrSetsigmask);
    return next(attr, set);
}

int posix_spawnattr_setflags(posix_spawnattr_t *attr, short flags) {
    if (faultCall(kAttrSetflags))
        return EINVAL;
    int (*next)(posix_spawnattr_t *, short) =
        (int (*)(posix_spawnattr_t *, short))nextCall(kAttrSetflags);
    return next(attr, flags);
}
