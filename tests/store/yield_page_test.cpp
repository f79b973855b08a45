// The yield page in a real browser (headless Chromium): the requester writes it from a store of
// planted runs; the page's script marks the charts drawn (data-drawn) and records any script
// error (data-errors); a screenshot is taken.
#include "records.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string sh(const std::string &cmd, int *rc) {
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *rc = p ? pclose(p) : -1;
    return out;
}

std::string chromium() {
    for (const char *c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(c, X_OK) == 0)
            return c;
    return "";
}

TEST(YieldPage, DrawnInHeadlessChromiumWithoutErrors) {
    std::string browser = chromium();
    ASSERT_FALSE(browser.empty()) << "no chromium (tools/deps.sh installs it)";
    char tmpl[] = "/tmp/qvpage.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, db = dir + "/store.db", page = dir + "/yield.html";
    {
        std::string error;
        auto s = station::storeOpen(db, 0, &error);
        ASSERT_TRUE(s) << error;
        for (int i = 0; i < 40; i++) {
            station::Record r = records::demoShape(records::idOf(i), "H" + std::to_string(i % 13),
                                                   1766300000000 + i * 400000, i, i % 5 == 0);
            // Text from the store that must stay text on the page.
            r.rows[2].detail = "tcard: </script><b>no card</b>";
            // A check: a table row of its own, no histogram.
            r.rows[21].measurements.push_back(
                records::meas("key_code", i % 7 ? 116 : 114, 116.0, 116.0));
            // The latest failing runs' attachments, named beside their cause.
            if (i == 35 || i == 25)
                r.attachments.push_back(records::attachment("daemon.log", "text/plain", "x"));
            if (i == 35)
                r.attachments.push_back(records::attachment("logcat.txt", "text/plain", "y"));
            ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;
        }
    }
    int rc = 0;
    std::string out =
        sh(std::string(QV_REQUESTER_BIN) + " yield --store " + db + " --html " + page, &rc);
    ASSERT_EQ(rc, 0) << out;

    std::string flags = " --headless --disable-gpu --disable-dev-shm-usage --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --hide-scrollbars --user-data-dir=" +
                        dir + "/profile";
    if (geteuid() == 0)
        flags += " --no-sandbox";
    std::string dom = sh(browser + flags + " --dump-dom file://" + page, &rc);
    ASSERT_EQ(rc, 0) << dom;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("<body[^>]*>"))) << dom.substr(0, 2000);
    std::string body = m.str();
    // Over time, Pareto, and one histogram per measurement (20 rows x 2).
    EXPECT_NE(body.find("data-drawn=\"42\""), std::string::npos) << body;
    EXPECT_NE(body.find("data-errors=\"\""), std::string::npos) << body;
    EXPECT_EQ(dom.find("<b>no card</b>"), std::string::npos);
    EXPECT_TRUE(std::regex_search(dom, std::regex("<td>test22 / key_code</td><td></td><td>40</td>"
                                                  "<td>6</td><td>15.0%</td><td>116</td>")))
        << dom.substr(dom.find("id=\"checks\""), 1000);

    // Per cause, its latest runs (the latest first) with their attachments' names.
    size_t causes = dom.find("id=\"causes\"");
    ASSERT_NE(causes, std::string::npos);
    std::string table = dom.substr(causes, dom.find("</table>", causes) - causes);
    size_t latest = table.find(records::idOf(35) + ": daemon.log, logcat.txt\nH4 ");
    EXPECT_NE(latest, std::string::npos) << table;
    EXPECT_NE(table.find(records::idOf(30) + ": no attachments\nH12 ", latest), std::string::npos)
        << table;
    EXPECT_NE(table.find(records::idOf(25) + ": daemon.log</td>"), std::string::npos) << table;
    EXPECT_EQ(table.find(records::idOf(20)), std::string::npos) << table;

    std::string png = dir + "/yield.png";
    sh(browser + flags + " --window-size=1000,1400 --screenshot=" + png + " file://" + page, &rc);
    EXPECT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(png.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 20000); // charts, not a blank page
    if (const char *keep = getenv("QV_PAGE_SCREENSHOT"))
        system(("cp " + png + " " + keep).c_str());
    system(("rm -rf " + dir).c_str());
}

// The chart of the hours in Chromium (yield_page.py over WebDriver): runs at known minutes of
// three hours with empty hours between them; each run's bar sits at its time on the axis, and no
// bar at the empty hours.
TEST(YieldPage, BarsSitAtTheRunsTimes) {
    char tmpl[] = "/tmp/qvbars.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, db = dir + "/store.db", page = dir + "/yield.html";
    const int64_t hour16 = 1797868800000; // 2026-12-21T16:00:00Z
    const int64_t minute = 60000;
    // 16:01, 16:02, 16:03; 19:10 and 19:40 (one failed); 21:59.
    const int64_t at[] = {hour16 + minute,       hour16 + 2 * minute,   hour16 + 3 * minute,
                          hour16 + 190 * minute, hour16 + 220 * minute, hour16 + 359 * minute};
    std::string runs, empty;
    {
        std::string error;
        auto s = station::storeOpen(db, 0, &error);
        ASSERT_TRUE(s) << error;
        int i = 0;
        for (int64_t t : at) {
            station::Record r =
                records::demoShape(records::idOf(i), "H" + std::to_string(i), t, i, i == 4);
            ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;
            runs += (runs.empty() ? "" : ",") + std::to_string(t);
            i++;
        }
    }
    // 17:30, 18:30, 20:30: hours without a run.
    for (int64_t m : {90, 150, 270})
        empty += (empty.empty() ? "" : ",") + std::to_string(hour16 + m * minute);
    int rc = 0;
    std::string out =
        sh(std::string(QV_REQUESTER_BIN) + " yield --store " + db + " --html " + page, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = sh("/usr/bin/python3 " QV_YIELD_PAGE " " + page + " " + runs + " " + empty, &rc);
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77)
        GTEST_SKIP() << out;
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
    system(("rm -rf " + dir).c_str());
}

} // namespace
