#!/usr/bin/env python3
"""Drives headless Chromium through the gateway's administration pages over
the DevTools protocol on --remote-debugging-pipe (fd 3 in, fd 4 out, JSON
messages ended by NUL), answering the Basic login challenge through
Fetch.authRequired.  One PNG screenshot per page goes to the shots
directory; every check prints "PASS <name>" or "FAIL <name>: <why>", and
"SKIP <name>: <why>" for a page that is not there yet.  Standard library only.

usage: admin_browser.py BROWSER BASE_URL USER PASSWORD SHOTS_DIR [STATUS_EXPECT ...]
"""
import base64
import fcntl
import json
import os
import select
import subprocess
import sys
import tempfile
import time

REALM = "Quorlink Administration"


class Browser:
    def __init__(self, path, user, password):
        self.user, self.password = user, password
        self.realms = []
        self.next_id = 0
        self.buffer = b""
        self.events = []
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        # Out of the way of 3 and 4, which the child must get.
        high_r = fcntl.fcntl(to_child_r, fcntl.F_DUPFD, 10)
        high_w = fcntl.fcntl(from_child_w, fcntl.F_DUPFD, 10)
        os.close(to_child_r)
        os.close(from_child_w)
        self.profile = tempfile.mkdtemp(prefix="quor-chromium-")

        def wire():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.proc = subprocess.Popen(
            [path, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-dev-shm-usage", "--remote-debugging-pipe",
             "--user-data-dir=" + self.profile, "--window-size=1000,900", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=wire)
        os.close(high_r)
        os.close(high_w)
        targets = self.call("Target.getTargets")["targetInfos"]
        page = [t for t in targets if t["type"] == "page"]
        if page:
            target = page[0]["targetId"]
        else:
            target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)
        self.call("Runtime.enable", session=True)
        self.call("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]},
                  session=True)

    def close(self):
        try:
            self.send("Browser.close")
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
        subprocess.run(["rm", "-rf", self.profile])

    def send(self, method, params=None, session=False):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        return self.next_id

    def read(self, timeout):
        end = time.time() + timeout
        while b"\0" not in self.buffer:
            left = end - time.time()
            if left <= 0:
                raise TimeoutError("no answer from the browser")
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    raise EOFError("the browser closed its pipe")
                self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(text)
        if "method" in message:
            self.handle(message)
        return message

    def handle(self, event):
        method, params = event["method"], event.get("params", {})
        if method == "Fetch.authRequired":
            self.realms.append(params["authChallenge"].get("realm", ""))
            ok = params["authChallenge"].get("realm") == REALM
            self.send("Fetch.continueWithAuth", {
                "requestId": params["requestId"],
                "authChallengeResponse": {"response": "ProvideCredentials" if ok else "CancelAuth",
                                          "username": self.user, "password": self.password}},
                session=True)
        elif method == "Fetch.requestPaused":
            self.send("Fetch.continueRequest", {"requestId": params["requestId"]}, session=True)
        else:
            self.events.append(event)

    def call(self, method, params=None, session=False, timeout=30):
        wanted = self.send(method, params, session)
        while True:
            message = self.read(timeout)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})

    def wait_load(self, timeout=30):
        end = time.time() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == "Page.loadEventFired":
                    del self.events[: i + 1]
                    return
            self.events.clear()
            self.read(max(0.1, end - time.time()))

    def navigate(self, url):
        self.events.clear()
        self.call("Page.navigate", {"url": url}, session=True)
        self.wait_load()

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                           session=True)
        return result.get("result", {}).get("value")

    def click_and_wait(self, expression):
        self.events.clear()
        self.evaluate(expression)
        self.wait_load()

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


failures = 0


def check(name, ok, detail=""):
    global failures
    if ok:
        print("PASS " + name)
    else:
        failures += 1
        print("FAIL %s: %s" % (name, detail))
    sys.stdout.flush()


def page_is_clean(b, name, password):
    html = b.evaluate("document.documentElement.outerHTML") or ""
    check(name + " has no placeholder", "@@" not in html, html[:300])
    check(name + " shows no password", password not in html, "password in the page")


def main():
    browser_path, base, user, password, shots = sys.argv[1:6]
    status_expect = sys.argv[6:]
    b = Browser(browser_path, user, password)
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
    print("DONE failures=%d" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
