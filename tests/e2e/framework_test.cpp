// The framework stop of start-up against the simulated init. Each handset has a pid namespace
// of its own, so the daemon sees (and stops) only the system_server stand-in of its test, never
// another process of the machine or of a test running beside it.
#include "daemon_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using station::Status;

// A process named like the framework's main process, in the handset's pid namespace; its pid
// there in *nsPid.
pid_t startSystemServer(handset::Handset &phone, pid_t *nsPid) {
    return phone.startInPidNamespace(
        [] {
            prctl(PR_SET_NAME, "system_server");
            for (;;)
                pause();
        },
        nsPid);
}

class FrameworkStop : public DaemonTest {
  protected:
    void TearDown() override {
        if (systemServer > 0) {
            kill(systemServer, SIGKILL);
            waitpid(systemServer, nullptr, 0);
        }
    }
    // Runs start-up to its end with init configured as `config`, with a system_server stand-in
    // in the handset's pid namespace when `withSystemServer`.
    void startUp(const std::string &config, bool withSystemServer) {
        hs.withPidNamespace([this, withSystemServer] {
            if (withSystemServer)
                systemServer = startSystemServer(hs, &systemServerInNs);
        });
        hs.startInit(config);
        start();
        ASSERT_TRUE(hs.waitForLog("[ test_Init -- ]"));
    }
    // The wait status of the system_server stand-in, or -1 while it runs.
    int systemServerStatus() {
        int status;
        if (waitpid(systemServer, &status, WNOHANG) != systemServer)
            return -1;
        systemServer = -1;
        return status;
    }
    pid_t systemServer = -1;
    pid_t systemServerInNs = -1;
};

struct Case {
    const char *name;
    const char *config;
    std::vector<std::string> requests;
};

TEST_F(FrameworkStop, RequestsFollowTheServiceStates) {
    const Case cases[] = {
        {"all running",
         "media stopped\nbootanim running\nnetd running\nsurfaceflinger running\nzygote running\n",
         {"ctl.start media", "ctl.stop bootanim", "ctl.stop netd", "ctl.stop surfaceflinger",
          "ctl.stop zygote"}},
        {"already in place", "media running\nnetd stopped\nzygote stopped\n", {}},
        {"missing services send nothing", "bootanim running\n", {"ctl.stop bootanim"}},
        {"stuck service costs three requests a call", "surfaceflinger running stuck\n",
         std::vector<std::string>(6, "ctl.stop surfaceflinger")},
        {"slow service is asked again",
         "netd running delay=300\n",
         {"ctl.stop netd", "ctl.stop netd"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        handset::Handset &phone = session.phone;
        phone.withPidNamespace();
        phone.startInit(c.config);
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(phone.waitForLog("[ test_Init -- ]"));
        EXPECT_EQ(phone.initRequests(), c.requests);
    }
}

TEST_F(FrameworkStop, VersionIsLoggedBeforeAnyServiceIsTouched) {
    startUp("media stopped\nbootanim running\n", false);
    int version = -1, firstService = -1, i = 0;
    for (const auto &r : hs.log()) {
        if (version < 0 && r.text.rfind("test_Init(): Quilvent Version: ", 0) == 0)
            version = i;
        if (firstService < 0 && r.text.find("svc '") != std::string::npos)
            firstService = i;
        i++;
    }
    ASSERT_GE(version, 0);
    ASSERT_GE(firstService, 0);
    EXPECT_LT(version, firstService);
    EXPECT_EQ(hs.countLog("utilEnableService(): svc 'media' status = stopped"), 1);
    EXPECT_EQ(hs.countLog("utilEnableService(): svc 'media' status = running"), 1);
}

TEST_F(FrameworkStop, SystemServerIsTerminatedOnceZygoteIsDown) {
    startUp("zygote stopped\n", true);
    ASSERT_GT(systemServer, 0);
    // The daemon names it by its pid in the handset's namespace.
    EXPECT_EQ(hs.countLog("test_Init(): system_service pid = " + std::to_string(systemServerInNs)),
              1);
    int status = -1;
    for (int i = 0; i < 100 && (status = systemServerStatus()) == -1; i++)
        usleep(20 * 1000);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(FrameworkStop, SystemServerStaysWhenZygoteCannotBeStopped) {
    for (const char *config : {"media running\n", "zygote running stuck\n"}) {
        SCOPED_TRACE(config);
        Session session;
        handset::Handset &phone = session.phone;
        phone.withPidNamespace(
            [this, &phone] { systemServer = startSystemServer(phone, &systemServerInNs); });
        phone.startInit(config);
        ASSERT_TRUE(session.start());
        ASSERT_TRUE(phone.waitForLog("[ test_Init -- ]"));
        EXPECT_EQ(phone.countLog("system_service pid"), 0);
        EXPECT_EQ(systemServerStatus(), -1);
        TearDown();
        systemServer = -1;
    }
}

TEST_F(FrameworkStop, NoSystemServerMeansNothingIsKilled) {
    startUp("zygote running\n", false);
    EXPECT_EQ(hs.countLog("test_Init(): system_service pid = -1"), 1);
}

} // namespace
