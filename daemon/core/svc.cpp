// Init service control, process lookup by name, and the framework stop of start-up.
#include "core/svc.h"

#include "core/log.h"

#include <ctype.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <errno.h>
#include <paths.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kSvcTries = 3;
constexpr useconds_t kSvcPollUs = 200 * 1000;

// Reads the status of `name` up to three times, asking init through `ctl` whenever it is not
// `want` yet.
int svcDrive(const char *caller, const char *name, const char *want, const char *ctl) {
    char key[128];
    snprintf(key, sizeof(key), "init.svc.%s", name);
    for (int i = 0; i < kSvcTries; i++) {
        char status[PROPERTY_VALUE_MAX];
        if (property_get(key, status, nullptr) <= 0)
            return -1;
        DBGMSG_N(caller, "svc '%s' status = %s\n", name, status);
        if (strcmp(status, want) == 0)
            return 0;
        property_set(ctl, name);
        usleep(kSvcPollUs);
    }
    return -1;
}

} // namespace

int utilEnableService(const char *name) { return svcDrive(__func__, name, "running", "ctl.start"); }

int utilDisableService(const char *name) { return svcDrive(__func__, name, "stopped", "ctl.stop"); }

int utilGetPidByName(const char *name) {
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        ERRMSG("opendir '/proc' fail: %s(%d)\n", strerror(errno), errno);
        return -1;
    }
    int pid = -1;
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        if (de->d_name[0] == '.' || de->d_type != DT_DIR || !isdigit((unsigned char)de->d_name[0]))
            continue;
        char path[128];
        if (snprintf(path, sizeof(path), "/proc/%s/status", de->d_name) >= (int)sizeof(path))
            continue;
        FILE *fp = fopen(path, "r");
        if (fp == nullptr) {
            // The process ended since the directory was read.
            ERRMSG("Error opening '%s' (%s)", path, strerror(errno));
            continue;
        }
        char line[128];
        char *got = fgets(line, sizeof(line), fp);
        fclose(fp);
        if (got == nullptr) {
            ERRMSG("Error fgets '%s' (%s)", path, strerror(errno));
            continue;
        }
        if (strstr(line, name) != nullptr) {
            pid = atoi(de->d_name);
            break;
        }
    }
    closedir(dir);
    return pid;
}

void utilStopFramework(const char *caller) {
    utilEnableService("media");
    utilDisableService("bootanim");
    utilDisableService("netd");
    utilDisableService("surfaceflinger");
    usleep(100 * 1000);

    // zygote restarts system_server while it runs; only once it is down can the framework's
    // main process be ended for good.
    if (utilDisableService("zygote") == 0) {
        int pid = utilGetPidByName("system_server");
        DBGMSG_N(caller, "system_service pid = %d\n", pid);
        if (pid > 0)
            kill(pid, SIGTERM);
    }
    usleep(200 * 1000);

    utilDisableService("netd");
    utilDisableService("surfaceflinger");
    utilDisableService("zygote");
    usleep(200 * 1000);
}

int utilSystem(const char *cmd) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The child starts with the default signal state, whatever the calling thread blocks.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl(_PATH_BSHELL, "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
