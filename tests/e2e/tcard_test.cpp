// The memory-card check end to end, on a sysfs tree of real directories and links in the
// handset root. One daemon serves every case: the card's path is found anew by each request.
#include "daemon_fixture.h"

#include <filesystem>
#include <functional>

namespace {

// The cases share one running daemon and one growing log. Each case clears the device tree, builds
// its own, sends one request and then compares the result and how far the log counts have moved. A
// case can therefore be added or moved without touching the others, as long as it builds all it
// needs itself.
constexpr uint8_t kTCard = 8;
const std::string kPlatformHost = "/sys/devices/platform/zelk-sdhci.0";
// The text of the link in /sys/block, relative to that directory. The daemon logs the card's path
// in this form, so the expected lines use it instead of the absolute path.
const std::string kCardRel =
    "../devices/platform/zelk-sdhci.0/mmc_host/mmc1/mmc1:0001/block/mmcblk1";

class TCardTest : public DaemonTest {
  protected:
    // Takes away what an earlier case built. The log stays, and a directory that does not exist is
    // no error for remove_all.
    void clearSys() {
        std::filesystem::remove_all(hs.path("/sys/devices"));
        std::filesystem::remove_all(hs.path("/sys/block"));
    }

    // A host controller `host` (under /sys/devices) with host `hostName`, card `cardName` and
    // block device mmcblk1, linked from /sys/block/`linkName`. The card's path as links name it.
    std::string tree(const std::string &host, const std::string &hostName,
                     const std::string &cardName, const std::string &linkName = "mmcblk1") {
        std::string dev = host + "/mmc_host/" + hostName + "/" + cardName + "/block/mmcblk1";
        hs.makeDir(dev);
        // Dropping the 4 characters of "/sys" turns /sys/devices/platform/... into
        // ../devices/platform/..., so `host` has to begin with /sys.
        std::string rel = ".." + dev.substr(4);
        hs.makeLink("/sys/block/" + linkName, rel);
        return rel;
    }
};

TEST_F(TCardTest, TheCardIsFoundUnderItsHostAndLinkedFromSysBlock) {
    const std::string longName = "zelk-sdhci.0" + std::string(55, 'x');
    const struct {
        const char *name;
        std::function<void()> build;
        int result;
        std::vector<std::string> logged;
    } cases[] = {
        {"host under platform",
         [&] { hs.withTCard(); },
         0,
         {"tcard_get_dev_path(): the tcard dir is " + kCardRel + " ",
          "tcardIsPresent(): link name = /sys/block/mmcblk1, real name = " + kCardRel +
              ", TCARD_DEV_NAME=" + kCardRel,
          "tcardIsPresent(): TCard is present."}},
        {"host directly under /sys/devices",
         [&] { hs.withTCard("/sys/devices/zelk-sdhci.0"); },
         0,
         {"the tcard dir is ../devices/zelk-sdhci.0/mmc_host/mmc1/mmc1:0001/block/mmcblk1 "}},
        {"names as found",
         [&] { tree("/sys/devices/platform/zelk-sdhci.0.auto", "mmc0", "mmc0:aaaa"); },
         0,
         {"the tcard dir is "
          "../devices/platform/zelk-sdhci.0.auto/mmc_host/mmc0/mmc0:aaaa/block/mmcblk1 "}},
        {"the host name keeps its first 15 characters",
         [&] { tree(kPlatformHost, "mmc_host_number_one", "card-of-mmc_host_number"); },
         0,
         {"TCard is present."}},
        {"no card",
         [&] { hs.withTCard(kPlatformHost, false); },
         -1,
         {"tcard_get_dev_path(): /sys/devices/platform/zelk-sdhci.0/mmc_host/mmc1/block open "
          "fail"}},
        {"no host controller",
         [&] { hs.makeDir("/sys/devices/platform/zelk-sdhci.1"); },
         -1,
         {"tcard_get_dev_path(): zelk-sdhci.0 is not found "}},
        {"no /sys/devices", [] {}, -1, {"tcard_get_dev_path(): /sys/devices open fail"}},
        {"no mmc host",
         [&] { hs.makeDir(kPlatformHost + "/mmc_host/host0"); },
         -1,
         {"tcard_get_dev_path(): the tcard dir is not found "}},
        {"links that don't match",
         [&] {
             hs.withTCard(kPlatformHost, false);
             hs.makeDir(kPlatformHost + "/mmc_host/mmc1/mmc1:0001/block/mmcblk1");
             hs.makeLink("/sys/block/loop0", "../devices/virtual/block/loop0");
             hs.makeLink("/sys/block/mmcblk0",
                         "../devices/platform/zelk-sdhci.1/mmc_host/mmc0/mmc0:0001/block/mmcblk0");
         },
         -1,
         {"link name = /sys/block/loop0, real name = ../devices/virtual/block/loop0, "
          "TCARD_DEV_NAME=" +
          kCardRel}},
        {"dot names and non-links are skipped",
         [&] {
             hs.withTCard(kPlatformHost, false);
             hs.makeDir(kPlatformHost + "/mmc_host/mmc1/mmc1:0001/block/mmcblk1");
             hs.makeLink("/sys/block/.mmcblk1", kCardRel);
             hs.makeDir("/sys/block/mmcblk1");
         },
         -1,
         {"the tcard dir is " + kCardRel + " "}},
        {"no /sys/block",
         [&] {
             hs.withTCard();
             std::filesystem::remove_all(hs.path("/sys/block"));
         },
         -1,
         {"tcardIsPresent(): opendir '/sys/block' fail: No such file or directory(2)"}},
        // 127 characters: the longest path the buffers hold.
        {"longest path",
         [&] { tree("/sys/devices/platform/" + longName, "mmc1", "mmc1:0001"); },
         0,
         {"TCard is present."}},
        {"overlong path",
         [&] { tree("/sys/devices/platform/" + longName + "y", "mmc1", "mmc1:0001"); },
         -1,
         {"tcard_get_dev_path(): the tcard dir is not found "}},
        // A link name holds 64 characters of the entry name.
        {"block entry of 64 characters",
         [&] { tree(kPlatformHost, "mmc1", "mmc1:0001", std::string(64, 'b')); },
         0,
         {"TCard is present."}},
        {"block entry over 64 characters is skipped",
         [&] { tree(kPlatformHost, "mmc1", "mmc1:0001", std::string(65, 'b')); },
         -1,
         {}},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearSys();
        hs.makeDir("/sys");
        c.build();
        std::vector<int> before;
        for (const auto &line : c.logged)
            before.push_back(hs.countLog(line));
        int presentBefore = hs.countLog("TCard is present.");
        station::Reply r = ask(kTCard, {0});
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(r.data.empty());
        for (size_t i = 0; i < c.logged.size(); i++)
            EXPECT_EQ(hs.countLog(c.logged[i]), before[i] + 1) << c.logged[i];
        EXPECT_EQ(hs.countLog("TCard is present.") - presentBefore, c.result == 0 ? 1 : 0);
    }
    EXPECT_EQ(hs.countLog("link name = /sys/block/.mmcblk1"), 0);
    EXPECT_EQ(hs.countLog("link name = /sys/block/" + std::string(65, 'b')), 0);
}

TEST_F(TCardTest, ThePayloadByteIsOnlyLogged) {
    hs.withTCard();
    start();
    // An empty payload is accepted and logged as byte 0; neither it nor the 7 below changes the
    // result.
    EXPECT_EQ(ask(kTCard, {}).result, 0);
    EXPECT_EQ(hs.countLog("data[0] = 0"), 1);
    EXPECT_EQ(ask(kTCard, {7}).result, 0);
    EXPECT_EQ(hs.countLog("data[0] = 7"), 1);
}

} // namespace
