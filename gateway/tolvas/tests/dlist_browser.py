#!/usr/bin/env python3
"""Drives headless Chromium through the gateway's distribution-list and
address-book pages as a logged-in web user (testing/chromium_driver.py,
answering the web login's challenge): creates a list, adds members by the
form, imports more, removes one, and reads the address book and the index.
One screenshot per page; every check prints "PASS <name>" or
"FAIL <name>: <why>".  Standard library only.

usage: dlist_browser.py BROWSER BASE_URL USER PASSWORD REALM SHOTS_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testing"))
import chromium_driver  # noqa: E402
from chromium_driver import Browser, check  # noqa: E402


def texts(b, selector):
    return b.evaluate("Array.from(document.querySelectorAll(%r)).map(e => e.textContent)"
                      % selector) or []


def values(b, selector):
    return b.evaluate("Array.from(document.querySelectorAll(%r)).map(e => e.value)" % selector) or []


def clean(b, name):
    html = b.evaluate("document.documentElement.outerHTML") or ""
    check(name + " has no placeholder", "@@" not in html, html[:300])


def main():
    browser_path, base, user, password, realm, shots = sys.argv[1:7]
    b = Browser(browser_path, user, password, [realm])
    shot = lambda name: b.screenshot(os.path.join(shots, name + ".png"))
    try:
        b.navigate(base + "/DLists")
        shot("index-empty")
        check("login challenge", realm in b.realms, repr(b.realms))
        check("index empty", values(b, "input.list") == [], repr(values(b, "input.list")))
        clean(b, "index")

        b.click_and_wait("document.getElementById('listname').value = 'Team';"
                         " document.getElementById('create').click()")
        shot("members-empty")
        check("new list page", texts(b, "#name") == ["Team"], repr(texts(b, "#name")))
        check("new list empty", texts(b, "td.member") == [], repr(texts(b, "td.member")))

        for number, name in (("+447700900111", "Ann <Smith>"), ("+447700900222", "")):
            b.click_and_wait("document.getElementById('member').value = %r;"
                             " document.getElementById('membername').value = %r;"
                             " document.getElementById('add').click()" % (number, name))
        shot("members-added")
        members = texts(b, "td.member")
        check("members added", members == ["+447700900111 - Ann <Smith>", "+447700900222"],
              repr(members))
        book = texts(b, "#book option")
        check("named member in the address book", book == ["+447700900111 - Ann <Smith>"], repr(book))
        clean(b, "members")

        b.click_and_wait("document.querySelector('#import input[type=submit]').click()")
        shot("import")
        check("import form", "Import into Team" in (b.evaluate("document.title") or ""),
              b.evaluate("document.title"))
        b.click_and_wait("document.getElementById('importdata').value ="
                         " '+447700900333 - Cy\\n+447700900111 - Again\\nno number here\\n';"
                         " document.getElementById('doimport').click()")
        shot("imported")
        members = texts(b, "td.member")
        check("import adds new numbers only",
              members == ["+447700900111 - Ann <Smith>", "+447700900222", "+447700900333 - Cy"],
              repr(members))

        b.click_and_wait("(() => { for (const f of document.querySelectorAll('#members form'))"
                         " if (f.DListMember.value.startsWith('+447700900222'))"
                         " f.querySelector('input.remove').click(); })()")
        shot("removed")
        members = texts(b, "td.member")
        check("member removed", members == ["+447700900111 - Ann <Smith>", "+447700900333 - Cy"],
              repr(members))

        b.navigate(base + "/AddrBook")
        shot("address-book")
        entries = texts(b, "td.entry")
        check("address book lists first", entries == ["#Team [DList]", "+447700900111 - Ann <Smith>"],
              repr(entries))
        b.click_and_wait("document.getElementById('number').value = '+447700900444';"
                         " document.getElementById('entryname').value = 'Aaron';"
                         " document.getElementById('add').click()")
        entries = texts(b, "td.entry")
        check("address book sorted by name",
              entries == ["#Team [DList]", "+447700900444 - Aaron", "+447700900111 - Ann <Smith>"],
              repr(entries))
        clean(b, "address book")

        b.navigate(base + "/DLists")
        shot("index")
        check("index lists Team", values(b, "input.list") == ["Team"], repr(values(b, "input.list")))
    finally:
        b.close()
    print("DONE failures=%d" % chromium_driver.failures)
    return 1 if chromium_driver.failures else 0


if __name__ == "__main__":
    sys.exit(main())
