// The scan-results parser: header, lines, fields and the BSSID's octets.
#include "conn/wifi.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

constexpr const char *kHeader = "bssid / frequency / signal level / flags / ssid\n";

struct Want {
    std::vector<uint8_t> mac; // printed order
    const char *bssid;
    const char *ssid;
    int32_t signal;
};

std::vector<WifiApRecord> parse(const std::string &reply, int max = 20) {
    std::vector<WifiApRecord> recs(static_cast<size_t>(max));
    memset(recs.data(), 0x5A, recs.size() * sizeof(WifiApRecord));
    int n = wifiParseScanResults(reply.data(), static_cast<int>(reply.size()), recs.data(), max);
    recs.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return recs;
}

TEST(WifiParse, OneLinePerRecord) {
    const struct {
        const char *name;
        std::string line; // behind the header
        Want want;
    } cases[] = {
        {"all fields",
         "00:11:22:33:44:55\t2437\t-45\t[ESS]\tlab\n",
         {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "00:11:22:33:44:55", "lab", -45}},
        {"last line without line feed",
         "00:11:22:33:44:55\t2437\t-45\t[ESS]\tlab",
         {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "00:11:22:33:44:55", "lab", -45}},
        {"SSID cut to 23",
         "aa:bb:cc:dd:ee:ff\t1\t2\tf\tx234567890123456789012345678\n",
         {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "aa:bb:cc:dd:ee:ff", "x2345678901234567890123", 2}},
        {"hidden SSID",
         "aa:bb:cc:dd:ee:ff\t1\t-1\t[ESS]\t\n",
         {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "aa:bb:cc:dd:ee:ff", "", -1}},
        // The last number, 0x06123456, keeps its low 8 bits.
        {"BSSID cut to 23, octets from the cut text",
         "01:02:03:04:05:0612345678901\t1\t3\tf\ts\n",
         {{0x01, 0x02, 0x03, 0x04, 0x05, 0x56}, "01:02:03:04:05:06123456", "s", 3}},
        // An empty flags field and its two tabs make one separator: the SSID moves up.
        {"empty field between tabs",
         "aa:bb:cc:dd:ee:ff\t1\t2\t\tlab\n",
         {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, "aa:bb:cc:dd:ee:ff", "", 2}},
        {"octets missing read 0", "ab\t1\t3\tf\ts\n", {{0xAB, 0, 0, 0, 0, 0}, "ab", "s", 3}},
        {"level with blanks and garbage",
         "0:0:0:0:0:1\t1\t  -67dBm\tf\ts\n",
         {{0, 0, 0, 0, 0, 1}, "0:0:0:0:0:1", "s", -67}},
        {"a third tab ends an empty frequency",
         "0:0:0:0:0:1\t\t\t5\tf\ts\n",
         {{0, 0, 0, 0, 0, 1}, "0:0:0:0:0:1", "s", 5}},
        {"line ends after the frequency",
         "0:0:0:0:0:2\t2412\n",
         {{0, 0, 0, 0, 0, 2}, "0:0:0:0:0:2", "", 0}},
        {"empty line", "\n", {{0, 0, 0, 0, 0, 0}, "", "", 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto recs = parse(kHeader + c.line);
        ASSERT_EQ(recs.size(), 1u);
        const WifiApRecord &r = recs[0];
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(r.mac[5 - i], c.want.mac[static_cast<size_t>(i)]) << "octet " << i;
        EXPECT_STREQ(r.bssid, c.want.bssid);
        EXPECT_STREQ(r.ssid, c.want.ssid);
        EXPECT_EQ(r.signal, c.want.signal);
    }
}

TEST(WifiParse, HeaderAndLimits) {
    const std::string line = "00:11:22:33:44:55\t2437\t-45\t[ESS]\tlab\n";
    // No line feed at all: not even the header ends, nothing is parsed.
    EXPECT_EQ(parse("bssid / frequency").size(), 0u);
    EXPECT_EQ(parse(kHeader).size(), 0u);
    EXPECT_EQ(parse(kHeader + line + line + line).size(), 3u);
    // At most `max` records; the rest of the reply is left.
    EXPECT_EQ(parse(kHeader + line + line + line, 2).size(), 2u);
    // Whatever the first line holds, it is skipped.
    auto recs = parse(line + line);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].ssid, "lab");
}

} // namespace
