"""What the browser tests run against: a scratch database on the ctest fixture's MariaDB, the
mail catcher, the fake Google, the fake model, and the kelto binary serving the repository's
own front end. Every process is started here and stopped here, by its pid."""

import email
import email.policy
import glob
import html
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

SOURCE_DIR = os.environ["KELTO_SOURCE_DIR"]
KELTO_BINARY = os.environ["KELTO_BINARY"]
CONNECTION_FILE = os.environ["KELTO_DB_CONNECTION_FILE"]
# A loaded two-core machine starts a helper or the server in well under this.
START_TIMEOUT = 30
LISTENING = re.compile(r"listening on 127\.0\.0\.1:(\d+)", re.IGNORECASE)
# Straight to loopback, whatever proxy the environment names.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# A request log line: "HH:MM:SS | status | latency | address | method | path[ | error]".
REQUEST_LINE = re.compile(r"^\d\d:\d\d:\d\d \| (\d{3}) \| [^|]+ \| [^|]+ \| (\S+) \| (\S+)")


def wait_for(condition, timeout, what):
    """The first true value of condition(), polled until the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def free_port():
    """A loopback port free a moment ago, below the range the kernel picks ports from, so that
    a helper binding port 0 meanwhile cannot take it before the caller's server binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as ports:
            first = int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        first = 32768
    for _ in range(100):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", secrets.randbelow(max(first - 10000, 1)) + 10000))
            except OSError:
                continue
            return probe.getsockname()[1]
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def local_url(port, path=""):
    return f"http://127.0.0.1:{port}{path}"


def read_dotenv(path):
    with open(path, encoding="utf-8") as lines:
        return dict(line.strip().split("=", 1) for line in lines if "=" in line)


def sql_text(value):
    """A string literal for the mariadb client, which binds no parameters."""
    return "'" + str(value).replace("\\", "\\\\").replace("'", "''") + "'"


class ScratchDatabase:
    """A database of its own on the fixture's server, with the fresh installation loaded."""

    def __init__(self):
        try:
            self.server = read_dotenv(CONNECTION_FILE)
        except FileNotFoundError as missing:
            raise RuntimeError(f"no test database server ({missing}); the ctest fixture "
                               "mariadb_start writes it: run the tests with ctest") from missing
        self.name = f"{self.server['DB_NAME']}_{secrets.token_hex(8)}"
        self._client(self.server["DB_NAME"], "-e",
                     f"CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4")
        for script in ("schema.sql", "seed.sql"):
            with open(os.path.join(SOURCE_DIR, "db", script), "rb") as statements:
                self._client(self.name, stdin=statements)

    def _client(self, database, *args, stdin=None):
        # The password goes through the client's environment only, never its command line.
        command = ["mariadb", "--no-defaults", "--protocol=TCP", "-h", self.server["DB_HOST"],
                   "-P", self.server["DB_PORT"], "-u", self.server["DB_USER"], "--batch", "--raw",
                   "--skip-column-names", database, *args]
        done = subprocess.run(command, stdin=stdin, capture_output=True, check=False,
                              env={**os.environ, "MYSQL_PWD": self.server["DB_PASSWORD"]})
        if done.returncode != 0:
            raise RuntimeError(f"mariadb {' '.join(args)}: {done.stderr.decode()}")
        return done.stdout.decode()

    def execute(self, sql):
        self._client(self.name, "-e", sql)

    def rows(self, sql):
        """Each row as a tuple of texts (NULL as "NULL")."""
        output = self._client(self.name, "-e", sql)
        return [tuple(line.split("\t")) for line in output.splitlines()]

    def settings(self):
        return {"DB_HOST": self.server["DB_HOST"], "DB_PORT": self.server["DB_PORT"],
                "DB_USER": self.server["DB_USER"], "DB_PASSWORD": self.server["DB_PASSWORD"],
                "DB_NAME": self.name}

    def drop(self):
        self._client(self.server["DB_NAME"], "-e", f"DROP DATABASE IF EXISTS `{self.name}`")


class Helper:
    """A stand-in server script of scripts/, on the free loopback port its first line names.
    `arguments` gives its command line from the directory it may keep files in."""

    def __init__(self, script, arguments):
        self.dir = tempfile.mkdtemp(prefix=f"kelto-browser-{script}-")
        with open(self.path("stdout.log"), "wb") as out, open(self.path("stderr.log"), "wb") as err:
            self.process = subprocess.Popen(
                [os.path.join(SOURCE_DIR, "scripts", script), *arguments(self.dir)],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            self.port = int(wait_for(self._listening_port, START_TIMEOUT, f"{script} to listen"))
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def _listening_port(self):
        if self.process.poll() is not None:
            with open(self.path("stderr.log"), encoding="utf-8", errors="replace") as err:
                raise RuntimeError(f"{self.process.args[0]} ended: {err.read()}")
        with open(self.path("stdout.log"), encoding="utf-8", errors="replace") as out:
            match = LISTENING.search(out.readline())
        return match and match.group(1)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=15)
        shutil.rmtree(self.dir, ignore_errors=True)


class MailCatcher(Helper):
    def __init__(self):
        super().__init__("mail-catcher", lambda root: [os.path.join(root, "mail"), "0"])

    def settings(self):
        return {"EMAIL_ENABLED": "true", "EMAIL_SMTP_HOST": "127.0.0.1",
                "EMAIL_SMTP_PORT": str(self.port), "EMAIL_ADMIN": "admin@shop.test"}

    def mails_to(self, address):
        mails = []
        for path in sorted(glob.glob(self.path("mail/*.eml"))):
            with open(path, "rb") as raw:
                mail = email.message_from_binary_file(raw, policy=email.policy.default)
            if address in str(mail["To"]):
                mails.append(mail)
        return mails


def links_of(mail):
    """The distinct href targets of a mail's HTML body, unescaped."""
    body = mail.get_body(preferencelist=("html",)).get_content()
    return list(dict.fromkeys(html.unescape(href) for href in re.findall(r'href="([^"]+)"', body)))


class FakeGoogle(Helper):
    CLIENT_ID = "fake-client-id"
    CLIENT_SECRET = "fake-client-secret"

    def __init__(self):
        super().__init__("fake-google", lambda root: ["--port", "0", "--client-id", self.CLIENT_ID,
                                                     "--client-secret", self.CLIENT_SECRET])

    def settings(self, server_url):
        base = local_url(self.port)
        return {"OAUTH_GOOGLE_AUTH_URL": f"{base}/o/oauth2/auth",
                "OAUTH_GOOGLE_TOKEN_URL": f"{base}/token",
                "OAUTH_GOOGLE_USERINFO_URL": f"{base}/oauth2/v2/userinfo",
                "OAUTH_GOOGLE_CLIENT_ID": self.CLIENT_ID,
                "OAUTH_GOOGLE_CLIENT_SECRET": self.CLIENT_SECRET,
                "OAUTH_GOOGLE_REDIRECT_URL": f"{server_url}/api/v1/public/auth/google/callback"}


class FakeModel(Helper):
    def __init__(self):
        super().__init__("fake-model",
                         lambda root: ["--port", "0", "--log", os.path.join(root, "requests.jsonl")])

    def settings(self, mode="echo"):
        return {"OPENAI_API_KEY": "browser-test-key",
                "OPENAI_BASE_URL": local_url(self.port, f"/mode/{mode}/v1")}

    def requests(self):
        """The JSON body of every request so far."""
        try:
            with open(self.path("requests.jsonl"), encoding="utf-8") as lines:
                entries = [json.loads(line) for line in lines if line.endswith("\n")]
            return [json.loads(entry["body"]) for entry in entries]
        except FileNotFoundError:
            return []


class Kelto:
    """The real binary, working in a directory whose assets/ is the repository's own."""

    def __init__(self, port, settings):
        self.dir = tempfile.mkdtemp(prefix="kelto-browser-server-")
        os.symlink(os.path.join(SOURCE_DIR, "assets"), os.path.join(self.dir, "assets"))
        self.port = port
        env = {"PATH": "/usr/bin:/bin", "SERVER_HOST": "127.0.0.1", "SERVER_PORT": str(self.port),
               "APP_BASE_URL": self.url(""), **settings}
        # Sanitizer settings of the test run apply to the server too.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        with open(self.path("stdout.log"), "wb") as out, open(self.path("stderr.log"), "wb") as err:
            self.process = subprocess.Popen([KELTO_BINARY], cwd=self.dir, env=env, stdout=out,
                                            stderr=err, stdin=subprocess.DEVNULL)
        try:
            wait_for(self._healthy, START_TIMEOUT, "kelto to answer /health")
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    def url(self, path):
        return local_url(self.port, path)

    def _healthy(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"kelto ended with {self.process.returncode}: {self.stderr()}")
        try:
            with DIRECT.open(self.url("/health"), timeout=5) as answer:
                return answer.status == 200
        except OSError:
            return False

    def get(self, path):
        with DIRECT.open(self.url(path), timeout=30) as answer:
            return json.load(answer)

    def stderr(self):
        with open(self.path("stderr.log"), encoding="utf-8", errors="replace") as err:
            return err.read()

    def requests(self):
        """(status, method, path) of every request logged so far, oldest first."""
        with open(self.path("stdout.log"), encoding="utf-8", errors="replace") as out:
            matches = [REQUEST_LINE.match(line) for line in out]
        return [(int(m.group(1)), m.group(2), m.group(3)) for m in matches if m]

    def stop(self):
        """The exit status of a graceful stop; 0 also means the sanitizers found nothing."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        return status
