#!/usr/bin/env python3
"""Drives headless Chromium (testing/chromium_driver.py) to an SMS-only
recipient's copy on its connection's retrieval port: the login page, the
number and the code typed in, the message page with its image, fetched with
the handset's x-wap-profile header so that the image comes adapted to that
profile's screen.  Screenshots of the login page and the message; every
check prints "PASS <name>" or "FAIL <name>: <why>".

usage: sms_copy_browser.py BROWSER SERVER_URL NUMBER CODE PROFILE_URL SHOTS_DIR MAX_WIDTH
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing"))
import chromium_driver  # noqa: E402
from chromium_driver import Browser, check  # noqa: E402


def main():
    browser_path, server, number, code, profile, shots, max_width = sys.argv[1:8]
    b = Browser(browser_path, "", "", [])
    try:
        b.call("Network.enable", session=True)
        b.call("Network.setExtraHTTPHeaders", {"headers": {"x-wap-profile": profile}},
               session=True)
        b.navigate(server)
        b.screenshot(os.path.join(shots, "relay-sms-copy-login.png"))
        check("login page asks for the code",
              b.evaluate("!!document.getElementById('Code')"), b.evaluate("document.title"))
        b.click_and_wait(
            "(() => { document.getElementById('PhoneNumber').value = %r;"
            " document.getElementById('Code').value = %r;"
            " document.getElementById('view').click(); })()" % (number, code))
        b.evaluate("new Promise(r => { const i = document.images[0];"
                   " if (!i || i.complete) r(); else i.onload = i.onerror = r; })")
        b.call("Runtime.evaluate", {"expression": "new Promise(r => setTimeout(r, 500))",
                                    "awaitPromise": True}, session=True)
        b.screenshot(os.path.join(shots, "relay-sms-copy-message.png"))
        text = b.evaluate("document.body.innerText") or ""
        check("message text shown", "Hello from the beach" in text, text[:500])
        sizes = b.evaluate("Array.from(document.images).map(i => i.naturalWidth)") or []
        check("image shown", len(sizes) >= 1 and sizes[0] > 0, repr(sizes))
        check("image fits the handset", all(0 < w <= int(max_width) for w in sizes), repr(sizes))
    finally:
        b.close()
    print("DONE failures=%d" % chromium_driver.failures)
    return 1 if chromium_driver.failures else 0


if __name__ == "__main__":
    sys.exit(main())
