#!/usr/bin/python3
"""The live view of a running line in headless Chromium, driven over WebDriver (chromedriver):
answers given by clicks in the page, the ended tiles compared with the line's reports.

  line_page.py --probe                 exit 0 when the browser, its driver and selenium are
                                       there, 77 (skipped) when one is missing
  line_page.py URL REPORTS SLOT=y|n|-...
                                       the page's test against the line at URL (the address it
                                       printed, with its token), whose reports go to REPORTS
                                       (exit 0 passed, 1 failed); SLOT=-: a slot that asks
                                       nothing in the page, its tile compared once ended
  line_page.py --screenshot URL PNG    a screenshot of the view at URL into PNG
  line_page.py --controls URL SLOT SERIAL
                                       the operator's controls in the page: SLOT's question
                                       shows its time left and draws the eye; Abort ends its
                                       run, Retest runs its handset (SERIAL) again, answered yes

The test: a page opened without the token shows every slot's question and no button; the page
with the token clicks each SLOT's answer in turn (each question goes from its own tile alone,
and answering it again is refused); once every slot has ended, each tile shows its report's
outcome, serial, progress, failed rows with their reasons and the run's reason, and the strip
counts them; the browser logs no error on the way.
"""
import glob
import http.client
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "view"))
# Exits 77 when the browser, its driver or selenium is missing.
import view_page as vp  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

check = vp.check
part = vp.part
OUTCOMES = {"pass": "PASS", "fail": "FAIL", "aborted": "ABORTED", "link-lost": "LINK LOST",
            "refused": "REFUSED"}
ASK_SECONDS = 90   # the handsets start, push the relay and run up to the question
END_SECONDS = 60


def tiles_by_slot(driver):
    return {t.get_attribute("data-slot"): t
            for t in driver.find_elements(By.CSS_SELECTOR, "main .tile")}


def asks_by_slot(driver):
    """The questions waiting, by their tile's slot: (question id, its block)."""
    found = {}
    for slot, t in tiles_by_slot(driver).items():
        asks = t.find_elements(By.CSS_SELECTOR, ".ask")
        if asks:
            found[slot] = (asks[0].get_attribute("data-question"), asks[0])
    return found


def opened(driver, url, slots):
    driver.get(url)
    vp.wait(driver, "every slot asking: " + ", ".join(slots),
            lambda: set(slots) <= set(asks_by_slot(driver)), ASK_SECONDS)


def post_answer(base, token, qid):
    """POSTs a yes to question qid with the token, as a button does: the HTTP status."""
    host, port = base[len("http://"):].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request("POST", "/answer", json.dumps({"id": int(qid), "answer": "y"}),
                     {"Content-Type": "application/json", "X-Line-Token": token})
        return conn.getresponse().status
    finally:
        conn.close()


def report_of(reports, serial):
    names = glob.glob(os.path.join(glob.escape(reports), glob.escape(serial) + "-*Z-*.json"))
    check(len(names) == 1, "one JSON report of %s in %s: %r" % (serial, reports, names))
    with open(names[0]) as f:
        return json.load(f)


def failed_text(row):
    # The tile names the row once when its detail begins with it.
    detail = row["detail"]
    return detail if detail.startswith(row["name"] + ":") else row["name"] + ": " + detail


def compare(t, slot, rep):
    """The ended tile of `slot` against its run's report."""
    what = "%s (%s)" % (slot, rep["serial"])
    check(t.get_attribute("data-outcome") == rep["outcome"],
          "%s: outcome %r, the report's %r" % (what, t.get_attribute("data-outcome"),
                                              rep["outcome"]))
    check(part(t, "state") == OUTCOMES[rep["outcome"]], "%s: shown %r" % (what, part(t, "state")))
    check(rep["outcome"] in t.get_attribute("class").split(), what + ": the outcome's colour")
    rows = rep["tests"]
    # The rows that ran (those the run's end cut short among them), and those it left out.
    ran = sum(1 for r in rows if r["attempts"] > 0)
    progress = "%d / %d rows" % (ran, len(rows))
    if ran < len(rows):
        progress += " ran, %d not run" % (len(rows) - ran)
    check(part(t, "progress") == progress,
          "%s: progress %r, the report's %r" % (what, part(t, "progress"), progress))
    failed = [li.get_attribute("textContent") for li in t.find_elements(By.CSS_SELECTOR,
                                                                       ".failed li")]
    want = [failed_text(r) for r in rows if r["result"] == "FAIL"]
    check(failed == want, "%s: failed rows %r, the report's %r" % (what, failed, want))
    check(part(t, "reason") == rep["reason"],
          "%s: reason %r, the report's %r" % (what, part(t, "reason"), rep["reason"]))


def test(url, reports, answers):
    base, token = url.split("/?token=")
    slots = [a[0] for a in answers]
    answers = [a for a in answers if a[1] is not None]
    asking = [a[0] for a in answers]
    profile = tempfile.mkdtemp(prefix="qvline.")
    driver = None
    try:
        driver = vp.browser(profile, 1400, 1000)
        console = vp.Console(driver)

        # Without the token: every question shown, no button to press.
        opened(driver, base + "/", asking)
        check(driver.find_element(By.ID, "mode").text == "watching only", "watching only shown")
        check(driver.find_elements(By.TAG_NAME, "button") == [], "buttons on a watching page")

        # With it: each click answers its own slot's question and no other.
        opened(driver, url, asking)
        vp.wait(driver, "answering shown",
                lambda: driver.find_element(By.ID, "mode").text == "answering")
        vp.wait(driver, "the buttons",
                lambda: len(driver.find_elements(By.CSS_SELECTOR, ".ask button")) == 2 * len(asking))
        asked = asks_by_slot(driver)
        for slot in asking:
            check("lights: " in part(asked[slot][1], "text"),
                  "%s's question: %r" % (slot, part(asked[slot][1], "text")))
        for i, (slot, yes) in enumerate(answers):
            qid, block = asks_by_slot(driver)[slot]
            check(qid == asked[slot][0], slot + "'s question is the one first shown")
            block.find_element(By.CSS_SELECTOR, "button." + ("yes" if yes else "no")).click()
            vp.wait(driver, slot + "'s question gone", lambda: slot not in asks_by_slot(driver))
            still = set(asks_by_slot(driver))
            for other in asking[i + 1:]:
                check(other in still, "%s still asking after %s's answer" % (other, slot))
            # Once: the same question answered again is refused, wherever the answer comes from.
            status = post_answer(base, token, qid)
            check(status == 409, "%s's question answered again: %r" % (slot, status))

        # Every run ended: the tiles as the reports say, the strip counting them.
        vp.wait(driver, "every slot ended",
                lambda: all(tiles_by_slot(driver)[s].get_attribute("data-state") == "ended"
                            for s in slots), END_SECONDS)
        tiles = tiles_by_slot(driver)
        outcomes = []
        for slot in slots:
            serial = part(tiles[slot], "serial")
            rep = report_of(reports, serial)
            check(rep["serial"] == serial, slot + ": the report's serial")
            compare(tiles[slot], slot, rep)
            outcomes.append(rep["outcome"])
        strip = {i: driver.find_element(By.ID, i).text
                 for i in ("handsets", "runs", "passed", "failed")}
        want = {"handsets": str(len(slots)), "runs": str(len(slots)),
                "passed": str(outcomes.count("pass")),
                "failed": str(len(slots) - outcomes.count("pass"))}
        check(strip == want, "the strip %r, the reports' %r" % (strip, want))

        vp.clean(driver, console)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("line_page: passed")


def left_seconds(text):
    """The seconds of "N s left to answer" or "M:SS left to answer"."""
    check(text.endswith(" left to answer"), "the time left: %r" % text)
    t = text[:-len(" left to answer")]
    if t.endswith(" s"):
        return int(t[:-2])
    parts = [int(p) for p in t.split(":")]
    return sum(p * 60 ** i for i, p in enumerate(reversed(parts)))


def controls(url, slot, serial):
    profile = tempfile.mkdtemp(prefix="qvline.")
    driver = None
    try:
        driver = vp.browser(profile, 1400, 1000)
        console = vp.Console(driver)
        opened(driver, url, [slot])
        vp.wait(driver, "answering shown",
                lambda: driver.find_element(By.ID, "mode").text == "answering")
        tile = lambda: tiles_by_slot(driver)[slot]
        # The question's time left, counting down; the tile draws the eye.
        ask = asks_by_slot(driver)[slot][1]
        first = left_seconds(part(ask, "left"))
        check(5 <= first <= 45, "time left at first: %d s" % first)
        vp.wait(driver, "the time left counting down",
                lambda: left_seconds(part(asks_by_slot(driver)[slot][1], "left")) <= first - 2)
        check(tile().get_attribute("data-attention") == "1", "an asking tile draws the eye")
        check("attention" in tile().get_attribute("class").split(), "the attention's colour")
        retest = tile().find_element(By.CSS_SELECTOR, "button.retest")
        abort = tile().find_element(By.CSS_SELECTOR, "button.abort")
        check(abort.is_displayed() and not retest.is_displayed(), "a running tile: Abort only")
        abort.click()
        vp.wait(driver, "the run aborted",
                lambda: tile().get_attribute("data-outcome") == "aborted", END_SECONDS)
        check(part(tile(), "reason") == "aborted by the operator (%s abort)" % slot,
              "the abort's reason: %r" % part(tile(), "reason"))
        check(part(tile(), "instruction") == "aborted: retest it, or set it aside",
              "the instruction: %r" % part(tile(), "instruction"))
        check(tile().get_attribute("data-attention") == "1", "an ended tile draws the eye")
        vp.wait(driver, "Retest shown",
                lambda: tile().find_element(By.CSS_SELECTOR, "button.retest").is_displayed())
        check(not tile().find_element(By.CSS_SELECTOR, "button.abort").is_displayed(),
              "an ended tile: no Abort")
        tile().find_element(By.CSS_SELECTOR, "button.retest").click()
        vp.wait(driver, "the retest asking", lambda: slot in asks_by_slot(driver), ASK_SECONDS)
        asks_by_slot(driver)[slot][1].find_element(By.CSS_SELECTOR, "button.yes").click()
        vp.wait(driver, "the retest passed",
                lambda: tile().get_attribute("data-outcome") == "pass", END_SECONDS)
        check(part(tile(), "reason") == "retest of %s by the operator" % serial,
              "the retest's reason: %r" % part(tile(), "reason"))
        check(part(tile(), "instruction") == "passed: remove it",
              "the instruction: %r" % part(tile(), "instruction"))
        # The station asks for sound: each slot that began to ask or ended sounded.
        beeps = int(driver.find_element(By.TAG_NAME, "body").get_attribute("data-beeps") or 0)
        check(beeps >= 3, "sounds: %d" % beeps)
        vp.clean(driver, console)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("line_page: controls passed")


def screenshot(url, png):
    profile = tempfile.mkdtemp(prefix="qvline.")
    driver = None
    try:
        driver = vp.browser(profile, 1600, 1000)
        driver.get(url)
        vp.wait(driver, "the first state", lambda: driver.find_element(By.TAG_NAME, "body")
                .get_attribute("data-version") not in ("", None))
        time.sleep(0.5)
        check(driver.save_screenshot(png), "no screenshot")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("line_page: " + png)


def main():
    args = sys.argv[1:]
    if args == ["--probe"]:
        return 0
    if len(args) == 4 and args[0] == "--controls":
        run = lambda: controls(args[1], args[2], args[3])
    elif len(args) == 3 and args[0] == "--screenshot":
        run = lambda: screenshot(args[1], args[2])
    elif len(args) >= 3 and all(a.endswith(("=y", "=n", "=-")) for a in args[2:]):
        answers = [(a[:-2], {"y": True, "n": False, "-": None}[a[-1]]) for a in args[2:]]
        run = lambda: test(args[0], args[1], answers)
    else:
        print(__doc__.strip().split("\n\n")[1])
        return 2
    try:
        run()
    except vp.Failed as e:
        print("line_page: FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
