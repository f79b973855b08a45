// Log calls of the daemon: every line goes to logcat under the tag "QuilVnt" and, while the
// mirror is switched on, into the mirror file "/data/quilvnt.log".
//
//   call        logcat priority  logcat text         mirror text
//   FUN_ENTER   INFO             "[ name ++ ]\n"      the same
//   FUN_EXIT    INFO             "[ name -- ]\n"      the same
//   INFMSG      INFO             message              the same
//   DBGMSG      DEBUG            "name(): " message   "D name(): " message
//   WRNMSG      ERROR            "name(): " message   "W name(): " message
//   ERRMSG      ERROR            "name(): " message   "E name(): " message
//   ASSERT      ERROR            assertion line       not mirrored
//   LOGCAT_ERR  ERROR            message              not mirrored
//
// "name" is the calling function; the _N variants take it explicitly. An assertion only logs:
// execution goes on. The log calls never fail towards their callers.
#pragma once

#include <android/log.h>

#define LOG_TAG "QuilVnt"

// Switches the mirror on (1) or off (0). It is off at process start.
void dbgMsg2FileEnable(int on);
// Opens the mirror file at `path`, emptying it first when it has grown past the size cap.
// Always returns 0; on failure no file is open and the next mirrored line tries again.
int dbgMsg2FileOpen(const char *path);
// Formats one mirror line and appends it to the file while the mirror is on.
void dbgMsg2File(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define QV_LOG2(prio, mfmt, lfmt, ...)                                                             \
    do {                                                                                           \
        __android_log_print(prio, LOG_TAG, lfmt, ##__VA_ARGS__);                                   \
        dbgMsg2File(mfmt, ##__VA_ARGS__);                                                          \
    } while (0)

#define FUN_ENTER QV_LOG2(ANDROID_LOG_INFO, "[ %s ++ ]\n", "[ %s ++ ]\n", __func__)
#define FUN_EXIT QV_LOG2(ANDROID_LOG_INFO, "[ %s -- ]\n", "[ %s -- ]\n", __func__)
#define INFMSG(fmt, ...) QV_LOG2(ANDROID_LOG_INFO, fmt, fmt, ##__VA_ARGS__)

#define DBGMSG_N(name, fmt, ...)                                                                   \
    QV_LOG2(ANDROID_LOG_DEBUG, "D %s(): " fmt, "%s(): " fmt, name, ##__VA_ARGS__)
#define WRNMSG_N(name, fmt, ...)                                                                   \
    QV_LOG2(ANDROID_LOG_ERROR, "W %s(): " fmt, "%s(): " fmt, name, ##__VA_ARGS__)
#define ERRMSG_N(name, fmt, ...)                                                                   \
    QV_LOG2(ANDROID_LOG_ERROR, "E %s(): " fmt, "%s(): " fmt, name, ##__VA_ARGS__)

#define DBGMSG(fmt, ...) DBGMSG_N(__func__, fmt, ##__VA_ARGS__)
#define WRNMSG(fmt, ...) WRNMSG_N(__func__, fmt, ##__VA_ARGS__)
#define ERRMSG(fmt, ...) ERRMSG_N(__func__, fmt, ##__VA_ARGS__)

// A line at ERROR priority for logcat only: the text as given, no name, no mirror line.
#define LOGCAT_ERR(fmt, ...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, fmt, ##__VA_ARGS__)

#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond))                                                                               \
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG,                                        \
                                "!!!!!!!! %s(), line: %d Asserted !!!!!!!!\n", __func__,           \
                                __LINE__);                                                         \
    } while (0)
