"""Headless Chromium over the DevTools protocol on --remote-debugging-pipe
(fd 3 in, fd 4 out, JSON messages ended by NUL), for the page tests of
both services.  A Basic login challenge whose realm is one of `realms` is
answered with the credentials given (Fetch.authRequired); any other is
cancelled, and the realms seen are kept in `realms`.  Screenshots are PNG.
Standard library only.

    b = Browser("/usr/bin/chromium-headless-shell", "Admin", "Secret1", ["Realm"])
    b.navigate(url); b.click_and_wait("document.getElementById('x').click()")
    b.evaluate("document.title"); b.screenshot(path); b.close()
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


class Browser:
    def __init__(self, path, user, password, realms):
        self.user, self.password = user, password
        self.accepted_realms = set(realms)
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
            ok = params["authChallenge"].get("realm") in self.accepted_realms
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

    def set_credentials(self, user, password):
        self.user, self.password = user, password

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


failures = 0


def check(name, ok, detail=""):
    """Prints "PASS name" or "FAIL name: detail" and counts the failures."""
    global failures
    if ok:
        print("PASS " + name)
    else:
        failures += 1
        print("FAIL %s: %s" % (name, detail))
    sys.stdout.flush()
