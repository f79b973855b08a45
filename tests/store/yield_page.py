#!/usr/bin/python3
"""The yield page's chart of the hours in headless Chromium, driven over WebDriver (chromedriver):
each run's bar sits at the run's time on the axis.

  yield_page.py PAGE RUNS EMPTY     exit 0 passed, 1 failed, 77 skipped

PAGE is a page of `requester yield --html`; RUNS the runs' start times and EMPTY times in hours
without a run, each a comma-separated list of milliseconds since the epoch (UTC). The browser
runs in a time zone five and a half hours off UTC, so that a time read in the browser's zone
shows. For each run: the point of its time on the x axis lies in a bar of the runs' dataset, the
bar spans the run's whole hour (its start to the next hour's), and the canvas there, just above
the axis, holds the bar's colour; at the empty times there is no bar and no bar's colour; the
axis's labels are whole hours in UTC.
"""
import datetime
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "view"))

# The browser's set-up, its checks and its skip (exit 77 without Chromium, chromedriver or
# python3-selenium) are the view's page test's.
import view_page as vp  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

Failed = vp.Failed
check = vp.check
HOUR_MS = 3600000



# What the page drew of the hours: the runs' bars (left, right and top in CSS pixels), and for
# each time asked its point on the x axis and the canvas's colour there, 3 pixels above the axis.
PROBE = """
var runs = arguments[0], empty = arguments[1], hourMs = arguments[2];
var canvas = document.getElementById('overTime'), chart = Chart.getChart(canvas);
var x = chart.scales.x, bottom = chart.chartArea.bottom;
var ctx = canvas.getContext('2d'), ratio = canvas.width / canvas.clientWidth;
function at(t) {
  var px = x.getPixelForValue(t);
  var d = ctx.getImageData(Math.round(px * ratio), Math.round((bottom - 3) * ratio), 1, 1).data;
  return { t: t, px: px, hourStart: x.getPixelForValue(Math.floor(t / hourMs) * hourMs),
           hourEnd: x.getPixelForValue(Math.floor(t / hourMs) * hourMs + hourMs),
           rgba: [d[0], d[1], d[2], d[3]] };
}
var bars = chart.getDatasetMeta(1).data.map(function (b) {
  var p = b.getProps(['x', 'y', 'width'], true);
  return { left: p.x - p.width / 2, right: p.x + p.width / 2, top: p.y };
});
var ticks = x.getTicks().map(function (t) { return [t.value, t.label]; });
return { bars: bars, runs: runs.map(at), empty: empty.map(at), ticks: ticks };
"""


def barColour(rgba):
    # rgba(90,120,200,0.3) on a transparent canvas (a grid line under it only darkens it); a
    # grid line alone is black at 0.1, the yield's line green.
    r, g, b, a = rgba
    return a > 40 and b > r + 40 and b > g + 30


def utc(ms):
    return datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc).strftime("%H:%M")


def test(page, runs, empty):
    os.environ["TZ"] = "Asia/Kolkata"  # UTC+05:30: a time shown in the browser's zone is off
    profile = tempfile.mkdtemp(prefix="qvyield.")
    driver = None
    try:
        driver = vp.browser(profile, 1000, 1400)
        driver.get("file://" + os.path.abspath(page))
        try:
            WebDriverWait(driver, 20, poll_frequency=0.05).until(
                lambda d: d.find_element("tag name", "body").get_attribute("data-drawn") != "")
        except Exception:
            raise Failed("the page's charts never drawn")
        errors = driver.find_element("tag name", "body").get_attribute("data-errors")
        check(errors == "", "script errors: " + errors)
        got = driver.execute_script(PROBE, runs, empty, HOUR_MS)
        bars = got["bars"]
        check(len(bars) == len({t // HOUR_MS for t in runs}),
              "%d bars for the runs' %d hours" % (len(bars), len({t // HOUR_MS for t in runs})))
        for r in got["runs"]:
            where = "the run at %s (x %.1f)" % (utc(r["t"]), r["px"])
            under = [b for b in bars if b["left"] - 0.5 <= r["px"] <= b["right"] + 0.5]
            check(len(under) == 1, "%s under %d bars: %s" % (where, len(under), bars))
            b = under[0]
            check(abs(b["left"] - r["hourStart"]) <= 1.5 and abs(b["right"] - r["hourEnd"]) <= 1.5,
                  "%s: its bar spans x %.1f..%.1f, its hour %.1f..%.1f" %
                  (where, b["left"], b["right"], r["hourStart"], r["hourEnd"]))
            check(barColour(r["rgba"]), "%s: the canvas there is %s, not the bar's" %
                  (where, r["rgba"]))
        # The axis's labels: whole hours, in UTC as the page says.
        check(got["ticks"], "no labels on the axis")
        for value, label in got["ticks"]:
            want = datetime.datetime.fromtimestamp(value / 1000, datetime.timezone.utc)
            check(value % HOUR_MS == 0 and label == want.strftime("%m-%d %H:%M"),
                  "the axis's label %r at %s" % (label, want.isoformat()))
        for e in got["empty"]:
            where = "%s, an hour without runs (x %.1f)" % (utc(e["t"]), e["px"])
            check(not [b for b in bars if b["left"] <= e["px"] <= b["right"]], where + ": a bar")
            check(not barColour(e["rgba"]), "%s: the canvas there is %s, a bar's" %
                  (where, e["rgba"]))
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("yield_page: passed")


def times(text):
    return [int(t) for t in text.split(",") if t]


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().split("\n\n")[1])
        return 2
    try:
        test(sys.argv[1], times(sys.argv[2]), times(sys.argv[3]))
    except Failed as e:
        print("yield_page: FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
