#!/usr/bin/env python3
"""Drives headless Chromium (testing/chromium_driver.py) through the relay's
administration pages: the start page, the subscriber list, a new
subscriber, a change of it, another subscriber's form with its monthly
counts, and that subscriber's deletion with its confirmation.  One PNG
screenshot per page goes to the shots directory; every check prints
"PASS <name>" or "FAIL <name>: <why>".

usage: relay_admin_browser.py BROWSER BASE_URL USER PASSWORD SHOTS_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing"))
import chromium_driver  # noqa: E402
from chromium_driver import Browser, check  # noqa: E402

REALM = "MIREL Administration"

OPTIONS = "Array.from(document.querySelectorAll('#subscribers option'))"


def listed(b):
    return b.evaluate(OPTIONS + ".map(o => o.textContent)") or []


def selected(b):
    return b.evaluate(OPTIONS + ".filter(o => o.selected).map(o => o.textContent)") or []


def choose_and_press(b, prefix, button):
    b.click_and_wait(
        "(() => { for (const o of document.getElementById('subscribers').options)"
        " o.selected = o.textContent.startsWith(%r);"
        " document.querySelector('input[name=%s]').click(); })()" % (prefix, button))


def page_is_clean(b, name, password):
    html = b.evaluate("document.documentElement.outerHTML") or ""
    check(name + " has no placeholder", "@@" not in html, html[:300])
    check(name + " shows no password", password not in html, "a password in the page")


def main():
    browser_path, base, user, password, shots = sys.argv[1:6]
    b = Browser(browser_path, user, password, [REALM])
    try:
        b.navigate(base + "/ADMIN")
        b.screenshot(os.path.join(shots, "relay-admin-index.png"))
        check("challenge realm", REALM in b.realms, repr(b.realms))
        check("start page styled", b.evaluate(
            "getComputedStyle(document.querySelector('.top')).backgroundColor") not in
            (None, "", "rgba(0, 0, 0, 0)"), "no style sheet")
        page_is_clean(b, "start page", password)

        b.click_and_wait("document.getElementById('users').click()")
        b.screenshot(os.path.join(shots, "relay-admin-users.png"))
        check("list names alice", "+447700900001 - Alice Example" in listed(b), repr(listed(b)))
        page_is_clean(b, "list", password)

        b.click_and_wait("document.querySelector('input[name=CreateUser]').click()")
        b.click_and_wait(
            "(() => { document.getElementById('NewPhoneNumber').value = '+447700900002';"
            " document.getElementById('Alias').value = 'bob';"
            " document.getElementById('FullName').value = 'Bob';"
            " document.getElementById('Password').value = 'bobpw';"
            " document.getElementById('ConfirmPassword').value = 'bobpw';"
            " document.querySelector('input[name=SaveUser]').click(); })()")
        b.screenshot(os.path.join(shots, "relay-admin-created.png"))
        check("list after create selects bob", selected(b) == ["+447700900002 - Bob"],
              repr(selected(b)))

        choose_and_press(b, "+447700900002", "EditUser")
        values = b.evaluate(
            "({number: document.getElementById('NewPhoneNumber').value,"
            " alias: document.getElementById('Alias').value,"
            " full: document.getElementById('FullName').value,"
            " pw: document.getElementById('Password').value +"
            " document.getElementById('ConfirmPassword').value})") or {}
        check("edit page of bob", values.get("number") == "+447700900002" and
              values.get("alias") == "bob" and values.get("full") == "Bob", repr(values))
        check("edit page shows no password", values.get("pw") == "", repr(values))
        page_is_clean(b, "edit page", "bobpw")
        b.click_and_wait(
            "(() => { document.getElementById('FullName').value = 'Bob Renamed';"
            " document.querySelector('input[name=SaveUser]').click(); })()")
        check("list after change", selected(b) == ["+447700900002 - Bob Renamed"],
              repr(selected(b)))

        choose_and_press(b, "+447700900001", "EditUser")
        b.screenshot(os.path.join(shots, "relay-admin-edit.png"))
        stats = b.evaluate("(document.getElementById('stats') || {}).textContent || ''") or ""
        for line in ["January 3, 2024 -- 4 messages", "TOTAL - January 2024 -- 4 messages",
                     "February 29, 2024 -- 2 messages", "TOTAL - February 2024 -- 2 messages"]:
            check("counts show " + line, line in stats, stats)
        limits = b.evaluate(
            "({box: document.querySelector('input[name=MessageLimitDefault]').checked,"
            " day: document.querySelector('input[name=MessageLimitPerDay]').value,"
            " month: document.querySelector('input[name=MessageLimitPerMonth]').value})") or {}
        check("default limits shown", limits == {"box": True, "day": "100", "month": "1000"},
              repr(limits))
        page_is_clean(b, "edit page of alice", "alicepw")
        b.click_and_wait("document.querySelector('input[name=EditUserCancel]').click()")
        check("cancel selects alice", selected(b) == ["+447700900001 - Alice Example"],
              repr(selected(b)))

        choose_and_press(b, "+447700900001", "DeleteUser")
        b.screenshot(os.path.join(shots, "relay-admin-delete.png"))
        todelete = b.evaluate("document.getElementById('todelete').innerText") or ""
        check("confirmation names alice", "+447700900001" in todelete, todelete)
        b.click_and_wait("document.querySelector('input[name=ConfirmDeleteUser]').click()")
        b.screenshot(os.path.join(shots, "relay-admin-deleted.png"))
        names = listed(b)
        check("alice is gone", not any(n.startswith("+447700900001") for n in names), repr(names))
        check("bob stays", "+447700900002 - Bob Renamed" in names, repr(names))
    finally:
        b.close()
    print("DONE failures=%d" % chromium_driver.failures)
    return 1 if chromium_driver.failures else 0


if __name__ == "__main__":
    sys.exit(main())
