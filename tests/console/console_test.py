#!/usr/bin/python3
"""The console of vorn-local, black-box: a vorn-local on ports the kernel
picks with a data folder and hosts file in a temporary folder, a vornadm
journey against it, and then either HTTP-level checks of the console's web
hygiene (--http) or a headless chromium that a user's session drives
(--browser).

    console_test.py --http|--browser --vorn-local PATH --vornadm PATH

Every process the test starts (vorn-local and its instances, chromedriver,
chromium) is ended by its pid on every way out, and nothing is written
outside the temporary folder. The browser part exits with SKIP (77), saying
why, where the browser cannot start; every other problem is a failure.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

SKIP = 77
WAIT = 60  # seconds: the bound of every wait for a condition
APP = "webapp1"
HOSTILE = ('<script>window.pwned=1</script>'
           '<img src=x onerror="window.pwned=2">')
APP_LINE = "hello from the console test"
APP_PAGE = "the page of the console test's app"


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(what, probe, timeout=WAIT, every=0.2):
    """Polls probe() until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(every)


def processes_where(pred):
    """The pids of this machine's processes for which pred(pid) holds."""
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                if pred(int(name)):
                    out.append(int(name))
            except OSError:
                pass
    return out


def kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Cloud:
    """A vorn-local in `root`, and vornadm runs against it."""

    def __init__(self, root, vorn_local, vornadm):
        self.root = root
        self.vornadm = vornadm
        self.data = os.path.join(root, "data")
        self.hosts_file = os.path.join(root, "hosts.json")
        # The demo password goes in a file, never in the command line.
        self.password_file = os.path.join(root, "demo-password")
        with open(self.password_file, "w") as f:
            f.write("demo-pw\n")
        self.home = os.path.join(root, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=root,
                        XDG_CONFIG_HOME=os.path.join(root, "config"),
                        XDG_CACHE_HOME=os.path.join(root, "cache"))
        for var in ("VORNADM_ACCESS_KEY", "VORNADM_SECRET_KEY",
                    "VORNADM_CONFIG", "VORNADM_DEBUG"):
            self.env.pop(var, None)
        self.vorn_local = vorn_local
        self.log_path = os.path.join(root, "vorn-local.log")
        self.log = open(self.log_path, "w")
        self.proc = None

    def start(self):
        ports = []
        for flag in ("--account-port", "--hub-port", "--log-port",
                     "--upload-port", "--apps-port", "--console-port"):
            ports += [flag, "0"]
        self.proc = subprocess.Popen(
            [self.vorn_local, "--data", self.data,
             "--demo-password-file", self.password_file,
             "--hosts-file", self.hosts_file, "--grace-seconds", "0.5",
             "--build-delay", "4", "--clock-control"] + ports,
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env=self.env, cwd=self.root)
        wait_for("vorn-local to be ready", self.ready)
        with open(self.hosts_file) as f:
            self.hosts = json.load(f)
        self.console = urllib.parse.urlsplit(self.hosts["console"])

    def ready(self):
        if self.proc.poll() is not None:
            raise Failure("vorn-local ended: " + self.printed())
        return "vorn-local: ready" in self.printed()

    def printed(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Instances run in their release folders inside the data folder: any
        # left by a vorn-local that could not stop them go by their pid.
        def in_data(pid):
            return os.readlink("/proc/%d/cwd" % pid).startswith(self.data)
        kill_pids(processes_where(in_data))
        self.log.close()

    def advance_clock(self, seconds):
        """Moves the services' clock on by `seconds`."""
        acc = urllib.parse.urlsplit(self.hosts["acc"])
        c = http.client.HTTPConnection(acc.hostname, acc.port, timeout=WAIT)
        c.request("POST", "/vorn-local/clock",
                  body="advance=%d" % seconds,
                  headers={"Content-Type":
                           "application/x-www-form-urlencoded"})
        res = c.getresponse()
        res.read()
        c.close()
        check(res.status == 200, "the clock moved: %d" % res.status)

    def run(self, *args, home=None, check_ok=True):
        env = dict(self.env, HOME=home or self.home)
        r = subprocess.run([self.vornadm, "--local", "--config", self.hosts_file] +
                           list(args), env=env, cwd=self.root,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=WAIT)
        if check_ok and r.returncode != 0:
            raise Failure("vornadm %s: status %d\n%s%s" %
                          (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def make_app_folder(self):
        folder = os.path.join(self.root, "app")
        os.makedirs(folder, exist_ok=True)
        # A page and its styles, served by the instance: the page names
        # its styles by an absolute path, which only a host of the app's
        # own resolves to the app.
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write('<!doctype html><title>%s</title>'
                    '<link rel="stylesheet" href="/app.css">'
                    '<h1 id="greeting">%s</h1>\n' % (APP_PAGE, APP_PAGE))
        with open(os.path.join(folder, "app.css"), "w") as f:
            f.write("#greeting { color: rgb(1, 2, 3); }\n")
        with open(os.path.join(folder, "vorn.yaml"), "w") as f:
            # An instance is Running once it listens on $PORT; it serves
            # its folder, to be reached through its host.
            f.write("runtime: command\ncommand: echo '%s'; exec python3 -m "
                    "http.server \"$PORT\" --bind 127.0.0.1\n" % APP_LINE)
        return folder

    def journey(self):
        """A user's first session: an app built, made production, running."""
        self.run("login", "-u", "demo@vorn.local", "-p", "demo-pw")
        self.run("reg", APP, "-d", HOSTILE)
        folder = self.make_app_folder()
        self.run("build", APP, "-f", folder)
        wait_for("the first build", lambda: "state: build success" in
                 self.run("version", APP).stdout)
        self.run("version", APP, "-c", "-v", "1")
        self.run("resize", APP, "-n", "1")
        wait_for("the instance to listen", lambda: "Running" in
                 self.run("state", APP).stdout)
        return folder


class Console:
    """Plain HTTP to the console, with a cookie jar."""

    def __init__(self, cloud):
        self.cloud = cloud
        self.cookies = {}
        self.csrf = None
        port = cloud.console.port
        self.session_cookie = "vorn_console_%d" % port
        self.sign_in_cookie = "vorn_console_signin_%d" % port

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection(self.cloud.console.hostname,
                                       self.cloud.console.port, timeout=WAIT)
        h = dict(headers or {})
        if self.cookies and "Cookie" not in h:
            h["Cookie"] = "; ".join("%s=%s" % c for c in self.cookies.items())
        data = None
        if body is not None:
            data = json.dumps(body)
            h["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=h)
        res = c.getresponse()
        text = res.read().decode()
        c.close()
        for set_cookie in res.msg.get_all("Set-Cookie") or []:
            name, _, value = set_cookie.split(";")[0].partition("=")
            if "max-age=0" in set_cookie.lower():
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        return res, text

    def page(self):
        res, text = self.request("GET", "/")
        check(res.status == 200, "GET / said %d" % res.status)
        m = re.search(r'name="csrf-token" content="([0-9a-f.]+)"', text)
        check(m, "the page carries its CSRF token")
        self.csrf = m.group(1)
        return res, text

    def post(self, path, body, token=True, headers=None):
        h = dict(headers or {})
        if token:
            h["X-CSRF-Token"] = self.csrf
        return self.request("POST", path, body, h)

    def sign_in(self, email="demo@vorn.local", password="demo-pw"):
        self.page()
        res, text = self.post("/api/signin",
                              {"email": email, "password": password})
        check(res.status == 200, "sign-in: %d %s" % (res.status, text))
        self.csrf = json.loads(text)["csrf"]


def http_checks(cloud):
    console = Console(cloud)
    # No session until sign-in: the first visit gets a sign-in token, as a
    # cookie of its own and in the page.
    res, text = console.page()
    cookies = res.msg.get_all("Set-Cookie") or []
    check(len(cookies) == 1 and
          cookies[0].startswith(console.sign_in_cookie + "="),
          "the first visit gets a sign-in cookie only: %r" % cookies)
    cookie = cookies[0]
    attrs = [a.strip().lower() for a in cookie.split(";")[1:]]
    check("httponly" in attrs, "the cookie is HttpOnly: " + cookie)
    check("samesite=strict" in attrs, "the cookie is SameSite=Strict: " +
          cookie)
    check(console.cookies[console.sign_in_cookie] == console.csrf,
          "the page carries the cookie's token")
    res, text = console.request("GET", "/api/session")
    check(res.getheader("Set-Cookie") is None and
          json.loads(text) == {"signed_in": False},
          "the session endpoint makes no session: %s" % text)
    for path in ("/", "/console.js", "/api/apps", "/no-such-page"):
        res, _ = console.request("GET", path)
        csp = res.getheader("Content-Security-Policy") or ""
        check("script-src 'self'" in csp and "default-src 'none'" in csp,
              "%s has a CSP that allows only the console's script: %r" %
              (path, csp))
        check("unsafe-inline" not in csp and "unsafe-eval" not in csp,
              "%s: CSP without unsafe-inline: %r" % (path, csp))
        check(res.getheader("X-Content-Type-Options") == "nosniff",
              path + " is nosniff")

    # Before sign-in: no data, and the sign-in needs the token.
    res, _ = console.request("GET", "/api/apps")
    check(res.status == 401, "apps without a session: %d" % res.status)
    creds = {"email": "demo@vorn.local", "password": "demo-pw"}
    res, _ = console.post("/api/signin", creds, token=False)
    check(res.status == 403, "sign-in without a token: %d" % res.status)
    # Each page has a token of its own: the one of the last page visited.
    console.page()
    res, _ = console.post("/api/signin", creds)
    check(res.status == 200, "sign-in: %d" % res.status)
    check(console.session_cookie in console.cookies and
          console.sign_in_cookie not in console.cookies,
          "a session cookie from the sign-in on: %r" % console.cookies)
    _, text = console.page()  # the new session's token

    # Every state-changing call: refused without the token, with a wrong
    # one, and from another site's page; done with the right one.
    wrong = "0" * len(console.csrf)
    for name, token, headers in (
            ("no token", False, {}),
            ("wrong token", False, {"X-CSRF-Token": wrong}),
            ("another site's page", True, {"Origin": "http://evil.example"})):
        for path, body in (("/api/keys", {}),
                           ("/api/signout", {}),
                           ("/api/apps/%s/instances/1/stop" % APP, {})):
            res, _ = console.post(path, body, token=token, headers=headers)
            check(res.status == 403, "%s, %s: %d" % (path, name, res.status))
    res, text = console.request("GET", "/api/apps/%s" % APP)
    check(json.loads(text)["instances"][0]["state"] == "Running",
          "the refused stop left the instance running")
    res, text = console.post("/api/keys", {})
    check(res.status == 200 and "secret_key" in json.loads(text),
          "a key with the right token: %d %s" % (res.status, text))

    # A name other than the loopback's is not the console.
    res, _ = console.request("GET", "/", headers={"Host": "evil.example"})
    check(res.status == 421, "a rebound host name: %d" % res.status)

    # The hostile description goes out as JSON that no browser renders.
    res, text = console.request("GET", "/api/apps")
    check(res.getheader("Content-Type").startswith("application/json"),
          "the apps are JSON")
    check(json.loads(text)["apps"][0]["desc"] == HOSTILE,
          "the description is the text that was registered")

    # What the server writes into the page is escaped: an account whose
    # address is markup.
    other = Console(cloud)
    other.page()
    hostile_email = '<img/src=x/onerror=alert(1)>"\'@x.org'
    # A password of seven characters is refused, after the address's own
    # checks (a taken address is named as such whatever the password).
    for email, password, error in (
            ("short@x.org", "7-chars", "the password has fewer than 8 "
             "characters"),
            ("demo@vorn.local", "pw", "there is already an account "
             "demo@vorn.local")):
        res, text = other.post("/api/accounts",
                               {"email": email, "password": password})
        check(res.status == 400 and error in text,
              "account %s: %d %s" % (email, res.status, text))
    res, text = other.post("/api/accounts",
                           {"email": hostile_email, "password": "8-chars!"})
    check(res.status == 200, "account creation: %d %s" % (res.status, text))
    _, page = other.page()
    check("<img/src" not in page, "the address is not markup in the page")
    check("&lt;img/src=x/onerror=alert(1)&gt;&quot;&#39;@x.org" in page,
          "the address is shown escaped")
    # Made by the same function as --add-account: it lists it.
    listed = subprocess.run(
        [cloud.vorn_local, "--data", cloud.data, "--list-accounts"],
        capture_output=True, text=True, timeout=WAIT, env=cloud.env)
    check(hostile_email in listed.stdout, "--list-accounts shows it")

    sign_out_everywhere(cloud)


def sign_out_everywhere(cloud):
    """Ends the password logins and every console session of the account,
    not its keys."""
    here, elsewhere = Console(cloud), Console(cloud)
    here.sign_in()
    elsewhere.sign_in()
    # A key pair of the account, logged in with.
    res, text = here.post("/api/keys", {})
    check(res.status == 200, "a new key: %d %s" % (res.status, text))
    pair = json.loads(text)
    key_home = os.path.join(cloud.root, "key-home-everywhere")
    os.makedirs(key_home)
    cloud.run("login", "-u", pair["access_key"], "-p", pair["secret_key"],
              home=key_home)
    # The journey's password login, and a copy of it whose access token has
    # expired, so that vornadm renews it with its refresh token.
    renewing_home = os.path.join(cloud.root, "renewing-home")
    shutil.copytree(cloud.home, renewing_home, symlinks=True)
    token_path = os.path.join(renewing_home, ".xvorn", ".otoken")
    with open(token_path) as f:
        token = json.load(f)
    access_token = token["access_token"]
    token["expires_in"] = 1
    with open(token_path, "w") as f:
        json.dump(token, f)

    def at_app():
        # The apps address keeps what it read of a token until the store
        # changes.
        apps = urllib.parse.urlsplit(cloud.hosts["apps"])
        c = http.client.HTTPConnection(apps.hostname, apps.port, timeout=WAIT)
        c.request("GET", "/%s/" % APP,
                  headers={"Authorization": "Bearer " + access_token})
        res = c.getresponse()
        res.read()
        c.close()
        return res.status

    for home in (cloud.home, renewing_home, key_home):
        cloud.run("state", APP, home=home)
    check(at_app() == 200, "the private app takes the token")

    res, text = here.post("/api/signout/everywhere", {})
    check(res.status == 200, "sign out everywhere: %d %s" % (res.status, text))
    check(here.session_cookie not in here.cookies, "the cookie is ended")
    check(at_app() == 401, "the kept token is refused at once")
    for name, home in (("access token", cloud.home),
                       ("refresh token", renewing_home)):
        r = cloud.run("state", APP, home=home, check_ok=False)
        check(r.returncode != 0, "the %s is refused: %s" % (name, r.stdout))
    for c in (here, elsewhere):
        res, _ = c.request("GET", "/api/keys")
        check(res.status == 401, "a session of the account ended: %d" %
              res.status)
    r = cloud.run("state", APP, home=key_home)
    check("Running" in r.stdout, "the key still signs: " + r.stdout)


def start_browser(root):
    """chromedriver in a session of its own and a headless chromium under
    it; raises Skip when either cannot start."""
    try:
        from selenium import webdriver
    except ImportError as e:
        raise Skip("Selenium is not installed (scripts/setup-browser.sh): %s"
                   % e)
    driver_bin = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    for path in (driver_bin, chromium):
        if not os.access(path, os.X_OK):
            raise Skip(path + " is not installed (scripts/setup-browser.sh)")
    env = dict(os.environ, HOME=os.path.join(root, "browser-home"),
               TMPDIR=root, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_CACHE_HOME=os.path.join(root, "cache"))
    os.makedirs(env["HOME"], exist_ok=True)
    out_path = os.path.join(root, "chromedriver.out")
    out = open(out_path, "w")
    proc = subprocess.Popen(
        [driver_bin, "--port=0",
         "--log-path=" + os.path.join(root, "chromedriver.log")],
        stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        env=env, cwd=root, start_new_session=True)
    browser = {"proc": proc, "out": out, "driver": None,
               "profile": os.path.join(root, "profile")}
    try:
        def port():
            if proc.poll() is not None:
                raise Skip("chromedriver ended at once: " +
                           open(out_path).read())
            m = re.search(r"started successfully on port (\d+)",
                          open(out_path).read())
            return m and int(m.group(1))
        driver_port = wait_for("chromedriver to listen", port, timeout=30)
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for arg in ("--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update", "--disable-sync",
                    # Containers often give /dev/shm a few megabytes only.
                    "--disable-dev-shm-usage",
                    "--user-data-dir=" + browser["profile"],
                    "--window-size=1200,1600"):
            opts.add_argument(arg)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        try:
            browser["driver"] = webdriver.Remote(
                command_executor="http://127.0.0.1:%d" % driver_port,
                options=opts)
        except Exception as e:  # whatever the driver says about chromium
            raise Skip("chromium did not start: %s" % e)
    except BaseException:
        stop_browser(browser)
        raise
    return browser


def stop_browser(browser):
    driver = browser.get("driver")
    if driver is not None:
        try:
            driver.quit()
        except Exception:
            pass
    proc = browser["proc"]
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    browser["out"].close()
    # Chromium's processes carry our profile folder on their command line.
    flag = ("--user-data-dir=" + browser["profile"]).encode()

    def ours(pid):
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return flag in f.read().split(b"\0")
    kill_pids(processes_where(ours))


def browser_session(cloud, folder, driver):
    from selenium.webdriver.common.by import By

    def find(css):
        return driver.find_element(By.CSS_SELECTOR, css)

    def text_of(css):
        try:
            return find(css).text
        except Exception:
            return ""

    # The app is private: a browser that did not come from the console
    # has no way in at the app's host.
    apps_port = urllib.parse.urlsplit(cloud.hosts["apps"]).port
    app_host = "http://%s.localhost:%d/" % (APP, apps_port)
    driver.get(app_host)
    check("credential required" in text_of("body"),
          "a browser that is not signed in is refused: " + text_of("body"))

    driver.get(cloud.hosts["console"] + "/")
    find("#signin-email").send_keys("demo@vorn.local")
    find("#signin-password").send_keys("demo-pw")
    find("#signin-submit").click()
    wait_for("the signed-in page", lambda: driver.execute_script(
        "return document.body.dataset.signedIn") == "yes")
    check(text_of("#email") == "demo@vorn.local", "the page names the user")

    # The app of the journey, its description as text.
    row = 'tr[data-key="%s"]' % APP
    wait_for("the app in the list", lambda: text_of("#apps " + row))
    desc = find("#apps %s td:nth-child(3)" % row).text
    check(desc == HOSTILE, "the description shows as text: %r" % desc)
    check(driver.execute_script("return window.pwned === undefined"),
          "the description ran no script")
    find("#apps %s button" % row).click()
    wait_for("the app's details", lambda: text_of("#app-name") == APP)

    # A second build, watched from building to success without a reload.
    driver.execute_script("window.consoleTestMark = 'kept'")
    cloud.run("build", APP, "-f", folder)
    state = '#versions tr[data-key="2"] td:nth-child(2)'
    wait_for("version 2 building", lambda: text_of(state) == "building")
    wait_for("version 2 built", lambda: text_of(state) == "build success")
    check(driver.execute_script("return window.consoleTestMark") == "kept",
          "the page was not reloaded")

    # The build log of version 2.
    find('#versions tr[data-key="2"] button').click()
    wait_for("the build log", lambda: "build success" in text_of("#build-log"))

    # A line the app printed, in the run log view.
    wait_for("the app's line in the run log",
             lambda: APP_LINE in text_of("#run-log"))

    # A new access key logs vornadm in; once revoked, it signs nothing.
    find("#create-key").click()
    wait_for("the new key", lambda: text_of("#new-secret-key"))
    ak = text_of("#new-access-key")
    sk = text_of("#new-secret-key")
    key_home = os.path.join(cloud.root, "key-home")
    os.makedirs(key_home)
    login = cloud.run("login", "-u", ak, "-p", sk, home=key_home)
    check(login.returncode == 0, "vornadm login with the new key")
    state_run = cloud.run("state", APP, home=key_home)
    check("Running" in state_run.stdout, "the key signs: " + state_run.stdout)
    wait_for("the key in the list",
             lambda: text_of('#keys tr[data-key="%s"]' % ak))
    find('#keys tr[data-key="%s"] button' % ak).click()
    find('#keys tr[data-key="%s"] button.confirm-yes' % ak).click()
    wait_for("the key revoked", lambda: "revoked" in
             text_of('#keys tr[data-key="%s"]' % ak))
    refused = cloud.run("state", APP, home=key_home, check_ok=False)
    check(refused.returncode != 0, "a revoked key signs nothing")

    # The app's link: a ticket made on the click, traded at the app's host
    # for a cookie of that host, then the app's page with its styles.
    link = find('#apps %s a[data-form="host"]' % row)
    check(link.get_attribute("href") == app_host,
          "the link names the app's host: " + link.get_attribute("href"))
    link.click()
    wait_for("the app's page", lambda: text_of("#greeting") == APP_PAGE)
    check(driver.current_url == app_host,
          "the page at the app's host, the ticket gone: " + driver.current_url)
    color = driver.execute_script(
        "return getComputedStyle(document.getElementById('greeting')).color")
    check(color == "rgb(1, 2, 3)", "the page's styles came: " + color)
    check("vorn_app_session" not in driver.execute_script(
        "return document.cookie"), "the app session's cookie is HttpOnly")

    phone_session(cloud, driver)


# Whether the element's box lies wholly inside the window's viewport.
IN_VIEW = """
const r = arguments[0].getBoundingClientRect();
return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 &&
       r.right <= window.innerWidth && r.bottom <= window.innerHeight;
"""
# Whether the element's box lies within the window's width once it is
# scrolled into view, and the page did not scroll sideways for it.
IN_WIDTH = """
arguments[0].scrollIntoView({block: "center"});
const r = arguments[0].getBoundingClientRect();
return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth &&
       window.scrollX === 0;
"""
def box_of(driver, node):
    """The element's box and the viewport's size, for a failure's text."""
    return driver.execute_script(
        "const r = arguments[0].getBoundingClientRect(); return "
        "JSON.stringify([r.left, r.top, r.right, r.bottom, "
        "window.innerWidth, window.innerHeight])", node)


NO_SIDEWAYS = ("return document.documentElement.scrollWidth <= "
               "window.innerWidth")


def phone_session(cloud, driver):
    """The console in a window 390 pixels wide, as on a phone."""
    from selenium.webdriver.common.by import By

    def find(css):
        return driver.find_element(By.CSS_SELECTOR, css)

    def find_all(css):
        return driver.find_elements(By.CSS_SELECTOR, css)

    def text_of(css):
        try:
            return find(css).text
        except Exception:
            return ""

    # A phone's viewport, 390 by 844, whatever the window's frame takes.
    driver.set_window_size(390, 844)
    frame = driver.execute_script(
        "return window.outerHeight - window.innerHeight")
    driver.set_window_size(390, 844 + frame)
    width = driver.execute_script("return window.innerWidth")
    check(width == 390, "a window as wide as a phone: %d" % width)
    driver.get(cloud.hosts["console"] + "/")
    find("#signout").click()
    wait_for("the signed-out page", lambda: driver.execute_script(
        "return document.body.dataset.signedIn") == "no")
    # A page left open past its sign-in token's ten minutes still signs in,
    # with what the user typed.
    find("#signin-email").send_keys("demo@vorn.local")
    find("#signin-password").send_keys("demo-pw")
    cloud.advance_clock(601)
    find("#signin-submit").click()
    wait_for("the signed-in page", lambda: driver.execute_script(
        "return document.body.dataset.signedIn") == "yes")
    check(driver.execute_script(NO_SIDEWAYS), "the page fits its width")

    # The chosen app comes into view, with its instance buttons.
    row = 'tr[data-key="%s"]' % APP
    wait_for("the app in the list", lambda: text_of("#apps " + row))
    find("#apps %s button.app-link" % row).click()
    wait_for("the app's instances",
             lambda: len(find_all("#instances tbody button")) == 3)
    check(driver.execute_script(IN_VIEW, find("#app-heading")),
          "the chosen app's heading is in view: " +
          box_of(driver, find("#app-heading")))
    for b in find_all("#instances tbody button"):
        check(driver.execute_script(IN_VIEW, b),
              "instance button %r is in view: %s" % (b.text, box_of(driver, b)))
    wait_for("the versions", lambda: find_all("#versions tbody button"))
    check(driver.execute_script(NO_SIDEWAYS),
          "the app's details fit the width")
    for what, css in (("Build log", "#versions tbody button"),
                      ("Production version",
                       "#apps %s td:nth-child(5)" % row),
                      ("Production version", "#app-version")):
        for node in find_all(css):
            check(driver.execute_script(IN_WIDTH, node),
                  "%s (%r) is reached without scrolling sideways" %
                  (what, node.text))

    # A new key's secret where the user is, with a copy button.
    find("#create-key").click()
    wait_for("the new key", lambda: text_of("#new-secret-key"))
    ak = text_of("#new-access-key")
    check(driver.execute_script(IN_VIEW, find("#new-secret-key")),
          "the secret key is in view")
    check(driver.execute_script(IN_VIEW, find("#copy-secret")),
          "the copy button is in view")
    check("only this once" in text_of("#new-key"), "it says: shown once")
    find("#copy-secret").click()
    wait_for("the copy's status", lambda: text_of("#copy-status"))

    # Revoking asks first: one click leaves the key active.
    key_row = '#keys tr[data-key="%s"]' % ak
    wait_for("the key in the list", lambda: text_of(key_row))
    find(key_row + " button").click()
    check("Revoke %s?" % ak in text_of(key_row), "the question is asked")
    time.sleep(1.5)  # what a revocation would take to show
    check("active" in text_of(key_row), "one click revoked nothing")
    check(driver.execute_script(IN_VIEW, find(key_row + " .confirm-yes")),
          "the confirm button is in view")
    find(key_row + " .confirm-no").click()
    check(find(key_row + " button").text == "Revoke", "cancel puts it back")

    # An app with nothing yet says so.
    cloud.run("reg", "emptyapp")
    empty_row = '#apps tr[data-key="emptyapp"]'
    wait_for("the new app in the list", lambda: text_of(empty_row))
    find(empty_row + " button.app-link").click()
    wait_for("the new app's details",
             lambda: text_of("#app-name") == "emptyapp")
    for css, line in (("#no-versions", "No versions yet"),
                      ("#no-instances", "No instances"),
                      ("#no-env", "No environment variables"),
                      ("#no-run-log", "No run-log lines yet")):
        wait_for("the line " + line, lambda: line in text_of(css))
    check(driver.execute_script(NO_SIDEWAYS), "still no sideways scrolling")

    # Sign out everywhere, asked first: the password login ends too.
    find("#signout-everywhere").click()
    find("#signout-everywhere-yes").click()
    wait_for("the signed-out page", lambda: driver.execute_script(
        "return document.body.dataset.signedIn") == "no")
    refused = cloud.run("state", APP, check_ok=False)
    check(refused.returncode != 0, "the password login is ended")


def main():
    ap = argparse.ArgumentParser()
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--http", action="store_true")
    mode.add_argument("--browser", action="store_true")
    ap.add_argument("--vorn-local", required=True)
    ap.add_argument("--vornadm", required=True)
    args = ap.parse_args()

    # A stop from ctest (a time-out) still runs the clean-up below.
    def stop(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    root = tempfile.mkdtemp(prefix="vorn-console-test-")
    cloud = None
    browser = None
    try:
        cloud = Cloud(root, os.path.abspath(args.vorn_local),
                      os.path.abspath(args.vornadm))
        cloud.start()
        folder = cloud.journey()
        if args.http:
            http_checks(cloud)
        else:
            browser = start_browser(root)
            browser_session(cloud, folder, browser["driver"])
        print("console test: passed")
        return 0
    except Skip as e:
        print("console test: SKIPPED: " + str(e))
        return SKIP
    except Failure as e:
        print("console test: FAILED: " + str(e))
        if cloud is not None:
            print("--- vorn-local's output:\n" + cloud.printed())
        return 1
    finally:
        if browser is not None:
            stop_browser(browser)
        if cloud is not None:
            cloud.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
