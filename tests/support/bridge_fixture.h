// A test on a simulated handset on the bridge (bridge_line.h): the namespace's loopback up, an
// adb server of the test's own and a scratch directory; at its end the handset is ended first,
// then the directory removed and the server stopped.
#pragma once

#include "bridge_line.h"
#include "program.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

namespace bridgeline {

class BridgeFixture : public ::testing::Test {
  protected:
    // `dirTemplate`: the scratch directory's mkdtemp template ("/tmp/qv-NAME.XXXXXX").
    explicit BridgeFixture(const char *dirTemplate) : dirTemplate_(dirTemplate) {}

    void SetUp() override {
        loopbackUp();
        dir_ = program::programTempDir(dirTemplate_);
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        handset_.reset();
        if (!dir_.empty())
            program::programRun("/bin/rm", {"-rf", dir_}, "/dev/null");
    }

    // The words before a program's own for /usr/bin/env that point it at this test's server: its
    // socket, HOME and TMPDIR the server's, and PATH `path` (the test's own when "").
    std::vector<std::string> serverEnv(const std::string &path = "") const {
        return {"ADB_SERVER_SOCKET=tcp:localhost:" + std::to_string(adb_.port()),
                "HOME=" + adb_.dir(), "TMPDIR=" + adb_.dir(),
                "PATH=" +
                    (path.empty() ? std::string(getenv("PATH") ? getenv("PATH") : "") : path)};
    }

    AdbServer adb_;
    std::unique_ptr<BridgedHandset> handset_;
    std::string dir_;

  private:
    const char *dirTemplate_;
};

} // namespace bridgeline
