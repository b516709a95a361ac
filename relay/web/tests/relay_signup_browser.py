#!/usr/bin/env python3
"""Drives headless Chromium (testing/chromium_driver.py) through the relay's
sign-up in four steps, reading the code from the "[SMS]" file the relay
queued for the gateway, then the subscriber pages behind their login (the
account, a change of the full name, the phone settings) and the password
recovery, again with the code from the queue.  One PNG screenshot per page
goes to the shots directory; every check prints "PASS <name>" or
"FAIL <name>: <why>".

usage: relay_signup_browser.py BROWSER BASE_URL HOME SHOTS_DIR
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing"))
import chromium_driver  # noqa: E402
from chromium_driver import Browser, check  # noqa: E402

NUMBER = "+447700900555"
REALM = "MIREL User Settings"


def queued_codes(home, number):
    """The texts of the queued SMS to `number`, oldest first."""
    found = []
    for root, _, files in os.walk(os.path.join(home, "Q")):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            if "\r\nPhoneNumber=%s\r\n" % number in text:
                data = re.search(r"\r\nData=([^\r\n]*)", text)
                if data:
                    found.append((os.path.getmtime(path), data.group(1)))
    return [t for _, t in sorted(found)]


def wait_for_code(home, number, count):
    end = time.time() + 10
    while time.time() < end:
        texts = queued_codes(home, number)
        if len(texts) >= count:
            match = re.search(r"\b([A-Z]{4})\s*$", texts[count - 1])
            return match.group(1) if match else texts[count - 1]
        time.sleep(0.1)
    return ""


def fill(b, values, button):
    parts = ["document.getElementById(%r).value = %r;" % (k, v) for k, v in values.items()]
    b.click_and_wait("(() => { %s document.getElementById(%r).click(); })()" %
                     (" ".join(parts), button))


def text_of(b, element_id):
    return b.evaluate("(document.getElementById(%r) || {}).textContent || ''" % element_id) or ""


def page_is_clean(b, name, *secrets):
    html = b.evaluate("document.documentElement.outerHTML") or ""
    check(name + " has no placeholder", "@@" not in html, html[:300])
    for secret in secrets:
        check(name + " shows no password", secret not in html, "a password in the page")


def main():
    browser_path, base, home, shots = sys.argv[1:5]
    b = Browser(browser_path, NUMBER, "first-pw", [REALM])
    try:
        b.navigate(base + "/SIGNUP")
        b.screenshot(os.path.join(shots, "relay-signup-1-number.png"))
        page_is_clean(b, "sign-up start")
        fill(b, {"PhoneNumber": NUMBER}, "next")
        b.screenshot(os.path.join(shots, "relay-signup-2-code.png"))
        check("code page names the number", text_of(b, "number") == NUMBER, text_of(b, "number"))
        code = wait_for_code(home, NUMBER, 1)
        check("code SMS queued", len(code) == 4, repr(queued_codes(home, NUMBER)))
        fill(b, {"AuthCode": code.lower()}, "next")
        b.screenshot(os.path.join(shots, "relay-signup-3-account.png"))
        check("account page", text_of(b, "number") == NUMBER, text_of(b, "number"))
        fill(b, {"EMailAlias": "sam", "FullName": "Sam <b>Sample</b>", "Password1": "first-pw",
                 "Password2": "first-pw"}, "next")
        b.screenshot(os.path.join(shots, "relay-signup-4-success.png"))
        welcome = text_of(b, "welcome")
        check("success page escapes the name", "Sam <b>Sample</b>" in welcome, welcome)
        page_is_clean(b, "success page", "first-pw")

        # On to the settings: the login is the browser's own.
        b.click_and_wait("document.getElementById('next').click()")
        b.screenshot(os.path.join(shots, "relay-user-index.png"))
        check("user login realm", REALM in b.realms, repr(b.realms))
        check("user page names the subscriber", text_of(b, "fullname") == "Sam <b>Sample</b>",
              text_of(b, "fullname"))
        check("user page number", text_of(b, "number") == NUMBER, text_of(b, "number"))
        page_is_clean(b, "user page", "first-pw")

        b.click_and_wait("(() => { document.getElementById('optEdit').checked = true;"
                         " document.getElementById('go').click(); })()")
        b.screenshot(os.path.join(shots, "relay-user-edit.png"))
        alias = b.evaluate("document.getElementById('Alias').value")
        check("edit page alias", alias == "sam", repr(alias))
        page_is_clean(b, "edit page", "first-pw")
        fill(b, {"FullName": "Sam Changed"}, "save")
        check("changed name shown", text_of(b, "fullname") == "Sam Changed",
              text_of(b, "fullname"))

        b.navigate(base + "/USER/PHONE")
        b.screenshot(os.path.join(shots, "relay-user-phone.png"))
        operators = b.evaluate("document.querySelectorAll('form.operator').length")
        check("phone page lists the number's operator", operators == 1, repr(operators))
        hidden = b.evaluate("Array.from(document.querySelectorAll('form.operator input[type=hidden]'))"
                            ".map(i => i.name + '=' + i.value)") or []
        check("operator fields", "OTA_GPRS_ACCESSPOINTNAME=mms.example.net" in hidden, repr(hidden))
        b.navigate(base + "/USER/PHONE/MANUAL")
        b.screenshot(os.path.join(shots, "relay-user-phone-manual.png"))
        manual = b.evaluate("document.body.innerText") or ""
        check("manual page shows the access point", "mms.example.net" in manual, manual[:500])

        # The recovery: a code, then the new password; the old one works
        # until then.
        b.navigate(base + "/PASSWORD")
        b.screenshot(os.path.join(shots, "relay-password-1.png"))
        fill(b, {"PhoneNumber": NUMBER}, "next")
        b.screenshot(os.path.join(shots, "relay-password-2-code.png"))
        code = wait_for_code(home, NUMBER, 2)
        check("recovery code SMS queued", len(code) == 4, repr(queued_codes(home, NUMBER)))
        b.set_credentials(NUMBER, "second-pw")
        fill(b, {"RecoveryCode": code, "NewPassword": "second-pw", "ConfirmPassword": "second-pw"},
             "next")
        b.screenshot(os.path.join(shots, "relay-password-3-done.png"))
        check("logged in with the new password", text_of(b, "number") == NUMBER,
              b.evaluate("document.body.innerText"))
    finally:
        b.close()
    print("DONE failures=%d" % chromium_driver.failures)
    return 1 if chromium_driver.failures else 0


if __name__ == "__main__":
    sys.exit(main())
