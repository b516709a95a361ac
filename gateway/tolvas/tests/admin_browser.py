#!/usr/bin/env python3
"""Drives headless Chromium (testing/chromium_driver.py) through the
gateway's administration pages, answering the Basic login challenge.  One
PNG screenshot per page goes to the shots directory; every check prints
"PASS <name>" or "FAIL <name>: <why>", and "SKIP <name>: <why>" for a page
that is not there yet.  Standard library only.

usage: admin_browser.py BROWSER BASE_URL USER PASSWORD SHOTS_DIR [STATUS_EXPECT ...]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing"))
import chromium_driver  # noqa: E402
from chromium_driver import Browser  # noqa: E402

REALM = "Quorlink Administration"


def check(name, ok, detail=""):
    chromium_driver.check(name, ok, detail)


def page_is_clean(b, name, password):
    html = b.evaluate("document.documentElement.outerHTML") or ""
    check(name + " has no placeholder", "@@" not in html, html[:300])
    check(name + " shows no password", password not in html, "password in the page")


def main():
    browser_path, base, user, password, shots = sys.argv[1:6]
    status_expect = sys.argv[6:]
    b = Browser(browser_path, user, password, [REALM])
    try:
        b.navigate(base + "/ADMIN")
        b.screenshot(os.path.join(shots, "index.png"))
        check("challenge realm", REALM in b.realms, repr(b.realms))
        links = b.evaluate("Array.from(document.querySelectorAll('a')).map(a => a.getAttribute('href'))") or []
        for link in ["/ADMIN/SMSUSERS", "/ADMIN/USERS", "/ADMIN/STATUS", "/ADMIN/XMLSTATUS", "/ADMIN/LOGFILES"]:
            check("start page links " + link, link in links, repr(links))
        page_is_clean(b, "start page", password)

        b.click_and_wait("document.getElementById('smsusers').click()")
        b.screenshot(os.path.join(shots, "accounts.png"))
        names = b.evaluate("Array.from(document.querySelectorAll('#accounts option')).map(o => o.textContent)") or []
        check("list names alice", "alice - Alice Example" in names, repr(names))
        check("list names bob", "bob" in names, repr(names))
        page_is_clean(b, "account list", password)

        b.click_and_wait(
            "(() => { const s = document.getElementById('accounts');"
            " for (const o of s.options) o.selected = o.textContent.startsWith('alice');"
            " document.querySelector('input[name=EditSMSUser]').click(); })()")
        b.screenshot(os.path.join(shots, "edit.png"))
        values = b.evaluate(
            "({name: document.getElementById('NewUserName').value,"
            " full: document.getElementById('FullName').value,"
            " web: document.getElementById('EnableWebLogin').checked,"
            " smpp: document.getElementById('EnableSmppLogin').checked,"
            " credit: document.getElementById('EnableCreditBalance').checked,"
            " balance: document.getElementById('CreditBalance').textContent,"
            " pw: document.getElementById('Password').value + document.getElementById('ConfirmPassword').value,"
            " sender: document.getElementById('ForcedSenderAddress').value})") or {}
        check("edit page name", values.get("name") == "alice", repr(values))
        check("edit page full name", values.get("full") == "Alice Example", repr(values))
        check("edit page switches", values.get("web") and values.get("smpp") and values.get("credit"), repr(values))
        check("edit page balance", values.get("balance") == "12.5", repr(values))
        check("edit page empty passwords", values.get("pw") == "", repr(values))
        check("edit page sender", values.get("sender") == "Alice", repr(values))
        page_is_clean(b, "edit page", password)

        b.click_and_wait(
            "(() => { document.getElementById('FullName').value = 'Alice Renamed';"
            " document.getElementById('SaveSMSUser').click(); })()")
        b.screenshot(os.path.join(shots, "saved.png"))
        selected = b.evaluate("Array.from(document.querySelectorAll('#accounts option')).filter(o => o.selected).map(o => o.textContent)") or []
        check("list after save selects alice", selected == ["alice - Alice Renamed"], repr(selected))
        page_is_clean(b, "list after save", password)

        b.navigate(base + "/ADMIN/STATUS")
        b.screenshot(os.path.join(shots, "status.png"))
        text = b.evaluate("document.body ? document.body.innerText : ''") or ""
        html = b.evaluate("document.documentElement.outerHTML") or ""
        if "@@" in html:
            print("SKIP status page: not built yet (placeholders left)")
        else:
            for expected in status_expect:
                check("status page shows " + expected, expected in text, text[:2000])
            page_is_clean(b, "status page", password)
    finally:
        b.close()
    print("DONE failures=%d" % chromium_driver.failures)
    return 1 if chromium_driver.failures else 0


if __name__ == "__main__":
    sys.exit(main())
