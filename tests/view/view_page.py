#!/usr/bin/python3
"""The live view's page in headless Chromium, driven over WebDriver (chromedriver), against
view_board: a board filled by hand and served by the view.

  view_page.py VIEW_BOARD              the page's test (exit 0 passed, 1 failed, 77 skipped)
  view_page.py VIEW_BOARD --screenshot PNG
                                       a screenshot of the hand-filled view into PNG

The test: the tiles show the slots' texts (markup in them shown as text) in the board's one
order, the counts say what ran (handsets by serial beside the runs, the rows that ran, a failed
row as it fails), a slot's name is not broken mid-word, a page without the token or with a wrong
one watches only (no buttons), an ended run's tile links its report and attachments as the view
serves them (until its handset leaves), a click on a question's button reaches that question's ask and
no other slot's, a change of the board is pushed to the page, the page shows the lost connection
when the view stops and comes back by itself when it serves again (or when a stream is free
again after it was refused one, while the answering page has its stream all along), and the
browser logs no error on the way.
"""
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = next((p for p in ("/usr/bin/chromium", "/usr/bin/chromium-browser")
                 if os.access(p, os.X_OK)), None)
DRIVER = shutil.which("chromedriver") or "/usr/lib/chromium/chromedriver"
SKIP = 77


def skip(why):
    print("view_page: skipped: %s (tools/deps.sh installs it)" % why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("no python3-selenium under " + sys.executable)
if CHROMIUM is None:
    skip("no chromium")
if not os.access(DRIVER, os.X_OK):
    skip("no chromedriver (chromium-driver)")


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class BoardProgram:
    """view_board, its commands on its input and its lines read back."""

    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.line()
        check(first.startswith("url "), "view_board said %r" % first)
        self.url = first[4:]
        self.base, self.token = self.url.split("/?token=")

    def line(self):
        line = self.proc.stdout.readline()
        check(line != "", "view_board ended")
        return line.rstrip("\n")

    def command(self, what, answer):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        got = self.line()
        check(got == answer, "%s: view_board said %r, not %r" % (what, got, answer))

    def end(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Page:
    """An event stream held open, as another page of the view."""

    def __init__(self, base, path="/events"):
        host, port = base[len("http://"):].split(":")
        self.conn = http.client.HTTPConnection(host, int(port), timeout=10)
        self.conn.request("GET", path)
        self.response = self.conn.getresponse()  # it holds the connection
        if self.response.status != 200:
            self.close()
            raise Failed("another page's stream: HTTP %d" % self.response.status)

    def close(self):
        self.response.close()
        self.conn.close()


def browser(profile, width, height):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--hide-scrollbars", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % (width, height)):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=opts)


def wait(driver, what, cond, seconds=10):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: cond())
    except Exception:
        raise Failed("waited %d s for %s" % (seconds, what))


def tile(driver, slot):
    for t in driver.find_elements(By.CSS_SELECTOR, "main .tile"):
        if t.get_attribute("data-slot") == slot:
            return t
    raise Failed("no tile for slot %s" % slot)


def part(t, cls):
    return t.find_element(By.CSS_SELECTOR, "." + cls).get_attribute("textContent")


def loaded(driver, url):
    driver.get(url)
    wait(driver, "the first state", lambda: driver.find_element(By.TAG_NAME, "body")
         .get_attribute("data-version") not in ("", None))
    wait(driver, "the questions", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".ask")) == 2)


class Console:
    """The browser's console entries, kept as they are read (reading empties the log)."""

    def __init__(self, driver):
        self.driver = driver
        self.entries = []

    def read(self):
        self.entries += self.driver.get_log("browser")
        return self.entries

    def severe(self):
        return [e for e in self.read() if e.get("level") == "SEVERE"]


def clean(driver, console):
    """The page ran without a script error and its console holds no error."""
    errors = driver.find_element(By.TAG_NAME, "body").get_attribute("data-errors")
    check(errors == "", "script errors: " + errors)
    severe = console.severe()
    check(severe == [], "the console's errors: %r" % severe)


def test(binary):
    board = BoardProgram(binary, "--markup")
    profile = tempfile.mkdtemp(prefix="qvview.")
    driver = None
    try:
        driver = browser(profile, 1400, 1000)
        console = Console(driver)

        # Without the token, or with a wrong one: the same tiles and questions, no button,
        # nothing to press.
        wrong = ("1" if board.token[0] == "0" else "0") + board.token[1:]
        for url in (board.base + "/", board.base + "/?token=" + wrong):
            loaded(driver, url)
            wait(driver, "watching only shown",
                 lambda: driver.find_element(By.ID, "mode").text == "watching only")
            check(driver.find_elements(By.TAG_NAME, "button") == [], "buttons on a watching page")
            for a in driver.find_elements(By.CSS_SELECTOR, ".ask"):
                check("only watches" in part(a, "status"), "a watching page's question says so")

        loaded(driver, board.url)
        wait(driver, "answering shown",
             lambda: driver.find_element(By.ID, "mode").text == "answering")
        wait(driver, "the buttons", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".ask button")) == 4)
        check(driver.find_element(By.ID, "link").text == "live", "the link shown live")

        # One order: the slots' as declared, then the handsets outside every slot by serial.
        order = [t.get_attribute("data-slot")
                 for t in driver.find_elements(By.CSS_SELECTOR, "main .tile")]
        check(order == ["A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "ZK0005000000ABCD",
                        "ZK000999"], "the tiles' order: %r" % order)
        # A slot's name whole on its line, however long.
        for t in driver.find_elements(By.CSS_SELECTOR, "main .tile .name"):
            lines = driver.execute_script(
                "var r = document.createRange(); r.selectNodeContents(arguments[0]);"
                "var tops = new Set(); Array.from(r.getClientRects()).forEach("
                "function (c) { tops.add(Math.round(c.top)); }); return tops.size;", t)
            check(lines == 1, "a slot's name broken over %d lines: %s" % (lines, t.text))

        # The tiles, as the board has them.
        a1 = tile(driver, "A1")
        check(part(a1, "serial") == "ZK000101", "A1's serial")
        check(part(a1, "model") == "Zelk One", "A1's model")
        check(part(a1, "row") == "lights", "A1's row")
        check(part(a1, "step") == "both backlights on", "A1's step")
        check(part(a1, "progress") == "8 / 19 rows", "A1's progress: " + part(a1, "progress"))
        failed = [li.get_attribute("textContent")
                  for li in a1.find_elements(By.CSS_SELECTOR, ".failed li")]
        check(failed == ["gps: no fix"], "A1's row failed as it runs: %r" % failed)
        check(a1.get_attribute("data-state") == "running", "A1 running")
        started = part(a1, "elapsed")
        check(re.fullmatch(r"\d+ s", started), "A1's elapsed time: " + started)

        a2 = tile(driver, "A2")
        check(part(a2, "state") == "PASS", "A2's result")
        check("pass" in a2.get_attribute("class").split(), "A2 in the pass colour")
        check(part(a2, "progress") == "19 / 19 rows", "A2's progress")

        # Markup from the handset stays text: the serial and the rows as sent, no element made.
        a3 = tile(driver, "A3")
        check(part(a3, "serial") == "<b>x</b>", "A3's serial as text: " + part(a3, "serial"))
        check(part(a3, "state") == "FAIL", "A3's result")
        check("fail" in a3.get_attribute("class").split(), "A3 in the fail colour")
        failed = [li.get_attribute("textContent")
                  for li in a3.find_elements(By.CSS_SELECTOR, ".failed li")]
        check(failed == ["audio-out[speaker]: no tone on the loopback",
                         "tcard: no card <b>x</b>"], "A3's failed rows: %r" % failed)
        a4 = tile(driver, "A4")
        check(part(a4, "row") == "<b>x</b>" and part(a4, "step") == "<i>y</i>", "A4's row as text")
        check(part(a4, "key") == "press volume-up on the handset", "A4's key")
        check("asking" in a4.get_attribute("class").split(), "A4 marked as waiting on the operator")
        check(driver.find_elements(By.CSS_SELECTOR, "main b, main i") == [],
              "markup from the board made elements")

        a6 = tile(driver, "A6")
        check(part(a6, "state") == "LINK LOST", "A6's result")
        check(part(a6, "reason") == "the handset left mid-run", "A6's reason")
        check(part(a6, "progress") == "9 / 19 rows ran, 10 not run",
              "A6's rows: " + part(a6, "progress"))
        a7 = tile(driver, "A7")
        check(part(a7, "state") == "waiting" and part(a7, "note") == "unauthorized", "A7 waiting")
        a8 = tile(driver, "A8")
        check(part(a8, "state") == "empty" and part(a8, "note") == "no handset", "A8 empty")
        out = tile(driver, "ZK000999")
        check(out.get_attribute("data-state") == "outside", "the handset outside every slot")
        check("outside every slot" in part(out, "note"), "outside shown as such")

        strip = {i: driver.find_element(By.ID, i).text
                 for i in ("handsets", "runs", "passed", "failed", "fpy", "mean")}
        # 9 earlier runs of 8 handsets (one failed, then passed), then A2 passes, A3 fails, A6
        # loses its link.
        check(strip == {"handsets": "11", "runs": "12", "passed": "9", "failed": "3",
                        "fpy": "72.7%", "mean": "1:20"}, "the strip: %r" % strip)

        # An ended run's tile links its report and attachments, served by the view: the text
        # shown, the capture saved as its bytes; a running tile links nothing; once the handset
        # leaves, the links go and nothing is served of that run.
        def links(slot):
            return [(a.text, a.get_attribute("href"))
                    for a in tile(driver, slot).find_elements(By.CSS_SELECTOR, ".files a")]
        run3 = board.base + "/runs/0a1b2c3d-0000-4000-8000-000000000011/"
        check(links("A3") == [("report", run3 + "report.json"),
                              ("daemon.log", run3 + "files/daemon.log"),
                              ("camera-0.bin", run3 + "files/camera-0.bin")],
              "A3's links: %r" % links("A3"))
        check([t for t, _ in links("A2")] == ["report"], "A2's links: %r" % links("A2"))
        check(links("A1") == [] and not tile(driver, "A1").find_element(
            By.CSS_SELECTOR, ".files").is_displayed(), "a running tile links nothing")
        check(tile(driver, "A3").find_element(By.CSS_SELECTOR, ".files a").get_attribute("rel")
              == "noopener", "a link opens without its opener")

        def fetch(url):
            host, port = board.base[len("http://"):].split(":")
            conn = http.client.HTTPConnection(host, int(port), timeout=10)
            conn.request("GET", url[len(board.base):])
            r = conn.getresponse()
            got = (r.status, r.getheader("Content-Type"), r.getheader("Content-Disposition"),
                   r.read())
            conn.close()
            return got
        status, _, _, body = fetch(run3 + "report.json")
        check(status == 200 and b'"run_id": "0a1b2c3d-0000-4000-8000-000000000011"' in body and
              b'"name": "camera-0.bin"' in body, "A3's report: %d %r" % (status, body[:200]))
        check(fetch(run3 + "files/camera-0.bin") ==
              (200, "application/octet-stream", 'attachment; filename="camera-0.bin"',
               bytes(range(256))), "A3's capture saved as its bytes")
        driver.get(run3 + "files/daemon.log")
        wait(driver, "the log shown",
             lambda: "the daemon's lines of this run" in
             driver.find_element(By.TAG_NAME, "body").text)
        loaded(driver, board.url)
        board.command("leave A3", "ok")
        wait(driver, "A3's links gone", lambda: links("A3") == [])
        check(fetch(run3 + "files/daemon.log")[0] == 404, "A3's log served after it left")

        # Two slots ask the same row's question; a click answers its own slot's alone.
        def ask_of(slot):
            asks = tile(driver, slot).find_elements(By.CSS_SELECTOR, ".ask")
            return asks[0] if asks else None
        check(ask_of("A1") is not None and ask_of("A5") is not None, "A1 and A5 asking")
        check(part(ask_of("A5"), "text") == "Are both backlights lit?", "A5's question")
        ask_of("A5").find_element(By.CSS_SELECTOR, "button.no").click()
        check(board.line() == "answer A5 lights no", "the click reached A5's ask")
        wait(driver, "A5's question gone", lambda: ask_of("A5") is None)
        check(ask_of("A1") is not None, "A1 still asking")
        ask_of("A1").find_element(By.CSS_SELECTOR, "button.yes").click()
        check(board.line() == "answer A1 lights yes", "the click reached A1's ask")
        wait(driver, "A1's question gone", lambda: ask_of("A1") is None)

        # A change is pushed as it happens.
        board.command("progress", "ok")
        wait(driver, "A1's next row", lambda: part(tile(driver, "A1"), "row") == "vibrator")
        check(part(tile(driver, "A1"), "progress") == "9 / 19 rows", "A1's progress moved")
        wait(driver, "A1's time going on", lambda: part(tile(driver, "A1"), "elapsed") != started)

        clean(driver, console)

        # The view stops: the page says so.
        board.command("stop", "stopped")
        wait(driver, "the lost connection shown",
             lambda: driver.find_element(By.ID, "link").text == "connection lost"
             and driver.find_element(By.ID, "banner").is_displayed())
        check(driver.find_element(By.TAG_NAME, "body").get_attribute("data-errors") == "",
              "script errors after the stop")

        # A view again on the same address: the page comes back by itself, live and current.
        board.proc.stdin.write("restart\n")
        board.proc.stdin.flush()
        again = board.line()
        check(again.startswith("url " + board.base + "/?token="), "the view again")
        wait(driver, "the page back live",
             lambda: driver.find_element(By.ID, "link").text == "live"
             and not driver.find_element(By.ID, "banner").is_displayed(), 15)
        board.command("progress", "ok")
        wait(driver, "a change after the reconnection",
             lambda: part(tile(driver, "A1"), "row") == "flash")
        # The line started again has a token of its own: the page's is no longer taken.
        wait(driver, "the old token's page watching only",
             lambda: driver.find_element(By.ID, "mode").text == "watching only")
        check(driver.find_elements(By.TAG_NAME, "button") == [], "buttons with the old token")
        board.url, board.token = again[4:], again[4:].split("/?token=")[1]

        def pages(n):
            # Streams of pages gone are found on the next writes to them.
            held = []
            for _ in range(100):
                try:
                    held.append(Page(board.base))
                except Failed:
                    board.command("touch", "ok")
                    time.sleep(0.1)
                if len(held) == n:
                    return held
            raise Failed("%d other pages' streams" % n)

        # Watching pages beyond a client's bound are refused: a page refused says so and tries
        # again by itself until a stream is free (the others' pages gone). The answering page
        # has a stream of its own all along.
        driver.get(board.url)
        wait(driver, "answering with the new token",
             lambda: driver.find_element(By.ID, "mode").text == "answering")
        others = pages(4)  # a client's bound
        driver.refresh()
        wait(driver, "the answering page live beside them",
             lambda: driver.find_element(By.ID, "link").text == "live"
             and driver.find_element(By.ID, "mode").text == "answering")
        driver.get(board.base + "/")
        wait(driver, "the refused page shown lost",
             lambda: driver.find_element(By.ID, "link").text == "connection lost")
        for p in others:
            p.close()
        wait(driver, "the refused page back live", lambda: board.command("touch", "ok") or
             driver.find_element(By.ID, "link").text == "live", 15)
        check(part(tile(driver, "A1"), "row") == "flash", "the page back with the state")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        rc = board.end()
    check(rc == 0, "view_board's exit status %s" % rc)
    print("view_page: passed")


def screenshot(binary, png):
    board = BoardProgram(binary)
    profile = tempfile.mkdtemp(prefix="qvview.")
    driver = None
    try:
        driver = browser(profile, 1600, 1200)
        loaded(driver, board.url)
        time.sleep(0.3)
        check(driver.save_screenshot(png), "no screenshot")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        board.end()
    print("view_page: " + png)


def main():
    if len(sys.argv) == 2:
        run = lambda: test(sys.argv[1])
    elif len(sys.argv) == 4 and sys.argv[2] == "--screenshot":
        run = lambda: screenshot(sys.argv[1], sys.argv[3])
    else:
        print(__doc__.strip().split("\n\n")[1])
        return 2
    try:
        run()
    except Failed as e:
        print("view_page: FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
