#!/usr/bin/python3
"""The live view's label fields in headless Chromium over WebDriver, against a running line whose
station scans labels:

  line_scan_page.py --probe              exit 0 when the browser, its driver and selenium are
                                         there, 77 (skipped) when one is missing
  line_scan_page.py URL SLOT=LABEL...    the line at URL (the address it printed, with its
                                         token): exit 0 passed, 1 failed

A page opened without the token shows each waiting slot's wait and no field; the page with the
token shows a field in each such tile, and a label typed there as a scanner types it (the label,
then Enter) is taken for that slot alone; once each slot has ended, its tile shows its outcome.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "view"))
# Exits 77 when the browser, its driver or selenium is missing.
import view_page as vp  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

check = vp.check
WAIT_SECONDS = 90


def tile(driver, slot):
    for t in driver.find_elements(By.CSS_SELECTOR, "main .tile"):
        if t.get_attribute("data-slot") == slot:
            return t
    return None


def field(driver, slot):
    """The slot's label field when it is shown, else None."""
    t = tile(driver, slot)
    if t is None:
        return None
    forms = [f for f in t.find_elements(By.CSS_SELECTOR, "form.scan") if f.is_displayed()]
    return forms[0] if forms else None


def test(url, labels):
    base = url.split("/?token=")[0]
    profile = tempfile.mkdtemp(prefix="qvscan.")
    driver = None
    try:
        driver = vp.browser(profile, 1400, 1000)
        console = vp.Console(driver)
        # Watching: the wait shown, nothing to type into.
        driver.get(base + "/")
        for slot, _ in labels:
            vp.wait(driver, slot + " waiting for its label",
                    lambda: field(driver, slot) is not None, WAIT_SECONDS)
            f = field(driver, slot)
            check(f.find_elements(By.TAG_NAME, "input") == [],
                  slot + ": a field on a watching page")
            check("waiting for the label" in f.get_attribute("textContent"),
                  slot + ": the wait said: %r" % f.get_attribute("textContent"))
        # Answering: each label typed into its own slot's field, then Enter.
        driver.get(url)
        vp.wait(driver, "answering shown",
                lambda: driver.find_element(By.ID, "mode").text == "answering")
        for i, (slot, label) in enumerate(labels):
            vp.wait(driver, slot + "'s field",
                    lambda: field(driver, slot) is not None and
                    field(driver, slot).find_elements(By.TAG_NAME, "input") != [])
            field(driver, slot).find_element(By.TAG_NAME, "input").send_keys(label + Keys.ENTER)
            vp.wait(driver, slot + "'s label taken", lambda: field(driver, slot) is None)
            for other, _ in labels[i + 1:]:
                check(field(driver, other) is not None,
                      "%s still waiting after %s's label" % (other, slot))
        for slot, _ in labels:
            vp.wait(driver, slot + " ended",
                    lambda: tile(driver, slot).get_attribute("data-state") == "ended",
                    WAIT_SECONDS)
            print("%s %s" % (slot, tile(driver, slot).get_attribute("data-outcome")))
        vp.clean(driver, console)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("line_scan_page: passed")


def main():
    args = sys.argv[1:]
    if args == ["--probe"]:
        return 0
    if len(args) < 2 or not all("=" in a for a in args[1:]):
        print(__doc__.strip().split("\n\n")[1])
        return 2
    labels = [tuple(a.split("=", 1)) for a in args[1:]]
    try:
        test(args[0], labels)
    except vp.Failed as e:
        print("line_scan_page: FAILED: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
