#!/usr/bin/python3
"""The browser page in a real headless Chromium, against a real korvel server on loopback.

Usage: page_test.py KORVEL_BINARY [unittest arguments]. Exits 77 (skipped) when Chromium,
its driver or Selenium are missing.
"""
import base64
import email.utils
import hashlib
import io
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    sys.exit(77)

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.exit(77)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    sys.exit(77)

KORVEL = None  # set from the command line
WAIT = 60  # seconds: the bound of every wait below
# Proxy settings of the machine must not come between the clients and the loopback server.
CLEAN_ENV = {k: v for k, v in os.environ.items()
             if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy", "korvel_key")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def pseudo_random(length, seed):
    out = bytearray()
    block = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < length:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:length])


# ---- both sealed formats, written here from their description and nothing else, to check the
# page against a second, independent implementation.
def b64url(data):
    return base64.urlsafe_b64encode(data).decode()


def hkdf(key, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info.encode()).derive(key)


def open_v1(text, key):
    sealed = base64.urlsafe_b64decode(text)
    return AESGCM(key).decrypt(sealed[:12], sealed[12:], None)


def claim_hash(key):
    token = hkdf(key, b"", "korvel v2 claim token")
    return b64url(token), b64url(hashlib.sha256(token).digest())


def seal_v2(name, contents, key, salt=None):
    salt = salt or os.urandom(32)
    metadata = json.dumps({"filename": name, "size": len(contents)}, separators=(",", ":"),
                          ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e").encode()
    header = (b"\x8bKORVEL\x02" + salt + hkdf(key, salt, "korvel v2 commitment") +
              struct.pack(">I", len(metadata) + 16))
    out = header + AESGCM(hkdf(key, salt, "korvel v2 metadata")).encrypt(bytes(12), metadata, header)
    chunks = [contents[i:i + 65536] for i in range(0, len(contents), 65536)] or [b""]
    contents_key = AESGCM(hkdf(key, salt, "korvel v2 contents"))
    for i, chunk in enumerate(chunks):
        nonce = i.to_bytes(11, "big") + (b"\x01" if i == len(chunks) - 1 else b"\x00")
        out += contents_key.encrypt(nonce, chunk, None)
    return out


def open_v2(data, key):
    """(metadata text, contents) of a v2 drop."""
    assert data[:8] == b"\x8bKORVEL\x02"
    header, salt = data[:76], data[8:40]
    assert data[40:72] == hkdf(key, salt, "korvel v2 commitment")
    (length,) = struct.unpack(">I", data[72:76])
    metadata = AESGCM(hkdf(key, salt, "korvel v2 metadata")).decrypt(bytes(12), data[76:76 + length], header)
    rest = data[76 + length:]
    contents_key = AESGCM(hkdf(key, salt, "korvel v2 contents"))
    sealed = [rest[i:i + 65552] for i in range(0, len(rest), 65552)]
    contents = b"".join(contents_key.decrypt(i.to_bytes(11, "big") + (b"\x01" if i == len(sealed) - 1 else b"\x00"),
                                             piece, None) for i, piece in enumerate(sealed))
    return metadata.decode(), contents


class Server:
    """`korvel server` in its own directory on a free port."""

    def __init__(self, max_size=64 * 1024 * 1024, **settings):
        self.dir = tempfile.mkdtemp(prefix="korvel-page-server-")
        self.storage = os.path.join(self.dir, "uploads")
        for _ in range(5):
            self.port = free_port()
            with open(os.path.join(self.dir, "korvel.json"), "w") as f:
                json.dump({"port": str(self.port), "storage_path": "uploads",
                           "max_file_size": max_size, "retention": "1h", **settings}, f)
            self.log = open(os.path.join(self.dir, "server.log"), "wb")
            self.process = subprocess.Popen([KORVEL, "server", "-config", "korvel.json"],
                                            cwd=self.dir, stdout=self.log, stderr=self.log,
                                            env=CLEAN_ENV)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline and self.process.poll() is None:
                if accepting(self.port):
                    return
                time.sleep(0.02)
            self.stop()
        raise RuntimeError("korvel server did not come up")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def drops(self):
        return sorted(os.listdir(self.storage)) if os.path.isdir(self.storage) else []

    def log_text(self):
        with open(os.path.join(self.dir, "server.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.log.close()

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class RecordingRelay:
    """A loopback TCP relay in front of the server that keeps every byte the clients send."""

    def __init__(self, target_port):
        self.target = target_port
        self.sent = bytearray()
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, False), daemon=True).start()

    def pump(self, source, sink, record):
        try:
            while data := source.recv(65536):
                if record:
                    with self.lock:
                        self.sent += data
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


def korvel(args, cwd, stdin=None):
    return subprocess.run([KORVEL] + args, cwd=cwd, env=CLEAN_ENV, capture_output=True,
                          input=stdin, timeout=WAIT)


def printed_link(send_output):
    match = re.search(r"^Link: (\S+)$", send_output, re.M)
    assert match, send_output
    return match.group(1)


# The send page looks at the server's terms with HEAD of the download path naming no drop, which
# is answered 404 with them: the browser notes a failed load, though nothing failed.
TERMS_LOOK = re.compile(r"/download/ - Failed to load resource: the server responded with a status of 404")


def new_browser(download_dir, profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile_dir}",
                 # A name that is not the loopback address, for the plain-HTTP message.
                 "--host-resolver-rules=MAP korvel.test 127.0.0.1"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
    })
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": download_dir})
    # No file picker can be answered headless: the page takes its in-memory way, as in a browser
    # without the file-saving API.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                           {"source": "delete window.showSaveFilePicker;"})
    return driver


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.work = tempfile.mkdtemp(prefix="korvel-page-")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.mkdir(cls.downloads)
        cls.driver = new_browser(cls.downloads, os.path.join(cls.work, "profile"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        shutil.rmtree(cls.server.dir, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))

    def tearDown(self):
        # Whatever a test did, the page must not have broken its own policy or failed a script.
        problems = [entry["message"] for entry in self.driver.get_log("browser")
                    if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]
                    and not TERMS_LOOK.search(entry["message"])]
        self.assertEqual(problems, [])

    def only_failed_loads_logged(self):
        """Takes the browser's log so far, failing on anything worse than a refused load."""
        for entry in self.driver.get_log("browser"):
            if entry["level"] == "SEVERE":
                self.assertIn("Failed to load resource", entry["message"])

    # ---- helpers
    def wait(self, condition, timeout=WAIT):
        return WebDriverWait(self.driver, timeout).until(condition)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text_of(self, element_id, containing):
        return self.wait(lambda d: containing in d.find_element(By.ID, element_id).text
                         and d.find_element(By.ID, element_id).text)

    def write(self, name, contents):
        path = os.path.join(os.fsencode(self.dir) if isinstance(name, bytes) else self.dir, name)
        with open(path, "wb") as f:
            f.write(contents)
        return path

    def send_in_page(self, path):
        self.driver.get(self.server.url + "/")
        self.by_id("file").send_keys(os.fsdecode(path))
        self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
        self.by_id("send").click()
        return self.wait(lambda d: d.find_element(By.ID, "link").get_attribute("value"))

    def choose_anew(self, path):
        """Chooses one file where another was chosen: the driver adds to a selection of several."""
        self.driver.execute_script("document.getElementById('file').value = ''")
        self.by_id("file").send_keys(path)

    def send_with_cli(self, name, contents):
        self.write(name, contents)
        sent = korvel(["send", "-file", name, "-host", self.server.url], self.dir)
        self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr)
        return printed_link(sent.stdout.decode())

    def send_v2(self, name, contents, key):
        """Uploads a chunked drop sealed here, with its claim hash; returns its ID."""
        request = urllib.request.Request(self.server.url + "/upload", method="POST",
                                         data=seal_v2(name, contents, key), headers={
                                             "Content-Type": "application/octet-stream",
                                             "Korvel-Claim-Hash": claim_hash(key)[1]})
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request) as answer:
            return answer.read().decode()

    def receive_in_page(self, link):
        self.driver.get(link)
        self.text_of("presence", "The drop is there")
        self.by_id("receive").click()
        return self.text_of("status", "")

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if os.path.exists(path) and not any(n.endswith(".crdownload") for n in os.listdir(self.downloads)):
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.05)
        self.fail(f"{name} was not downloaded; the folder holds {os.listdir(self.downloads)}")

    # ---- the cycle both ways
    def test_a_file_sent_from_the_page_arrives_with_the_command_line(self):
        for name, contents in [("page note.txt", b"sealed in the browser\n"),
                               ("binary.bin", pseudo_random(300 * 1024, 1)),
                               ("empty.txt", b""),
                               ("chunked.bin", pseudo_random(10485760 + 65536 + 5, 7))]:
            with self.subTest(name):
                link = self.send_in_page(self.write(name, contents))
                self.assertRegex(link, r"^" + re.escape(self.server.url) +
                                 r"/d/[0-9a-f-]{36}#[A-Za-z0-9_-]{43}=$")
                key = link.split("#", 1)[1]
                got = korvel(["get", link], self.dir)
                self.assertEqual(got.returncode, 0, got.stdout)
                self.assertTrue(got.stdout.endswith(
                    f"[SUCCESS] Saved as: downloaded_{name}\n".encode()), got.stdout)
                with open(os.path.join(self.dir, "downloaded_" + name), "rb") as f:
                    self.assertEqual(f.read(), contents)
                self.assertNotIn(key[:20], self.server.log_text())
                self.assertNotIn(link.split("#")[0].rsplit("/", 1)[1], self.server.drops())

    def test_a_file_sent_with_the_command_line_arrives_in_the_page(self):
        for name, contents in [("na\u00efve file.txt", b"from the command line\n"),
                               ("large.bin", pseudo_random(3 * 1024 * 1024 + 5, 2))]:
            with self.subTest(name):
                for leftover in os.listdir(self.downloads):
                    os.remove(os.path.join(self.downloads, leftover))
                link = self.send_with_cli(name.encode(), contents)
                self.receive_in_page(link)
                self.assertEqual(self.downloaded(name), contents)
                self.assertNotIn(link.split("#")[0].rsplit("/", 1)[1], self.server.drops())

    # ---- what the pages tell before anything is taken or sent
    def test_the_send_page_names_the_limit_and_the_keeping_time(self):
        self.driver.get(self.server.url + "/")
        # 64 MiB less what sealing in chunks adds, shown to a tenth.
        self.assertEqual(self.text_of("terms", "Kept"),
                         "Files up to 64.0 MiB. Kept for 1 hour at most, or until it is downloaded once.")
        look = urllib.request.Request(self.server.url + "/download/", method="HEAD")
        try:
            urllib.request.build_opener(urllib.request.ProxyHandler({})).open(look, timeout=WAIT)
            self.fail("HEAD of the download path answered 200")
        except urllib.error.HTTPError as answer:
            self.assertEqual((answer.code, answer.headers["Korvel-Max-Size"], answer.headers["Korvel-Retention"]),
                             (404, str(64 * 1024 * 1024), "3600"))

    def test_a_file_too_large_is_refused_before_it_is_sealed_or_sent(self):
        # A limit met by sealed text, and one met in chunks, where a file just small enough for
        # sealed text is too large for the server once sealed.
        for limit in (4096, 6 * 1024 * 1024):
            with self.subTest(limit=limit):
                server = Server(max_size=limit)
                relay = RecordingRelay(server.port)
                try:
                    origin = f"http://127.0.0.1:{relay.port}"
                    self.driver.get(origin + "/")
                    self.text_of("terms", "Files up to")
                    largest = self.driver.execute_script(
                        "return KorvelFormats.largestFile(arguments[0], 'edge.bin')", limit)
                    cases = [(largest + 1, "this server takes files up to")]
                    if limit > 4096:
                        cases.append((4 * 1024 * 1024, f"this server takes {limit // 1024 // 1024}.0 MiB at most"))
                    def edge_file(size):
                        # A folder of its own each, so that the input sees a new choice.
                        folder = tempfile.mkdtemp(dir=self.dir)
                        return self.write(os.path.join(folder, "edge.bin"), bytes(size))

                    for size, said in cases:
                        self.choose_anew(edge_file(size))
                        status = self.text_of("status", "Nothing was sent.")
                        self.assertIn(said, status)
                        self.assertFalse(self.by_id("send").is_enabled())
                    with relay.lock:
                        self.assertNotIn(b"POST", bytes(relay.sent))
                    self.assertEqual(server.drops(), [])
                    # The largest file goes through: the page sums as the server measures.
                    self.choose_anew(edge_file(largest))
                    self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
                    self.by_id("send").click()
                    link = self.wait(lambda d: d.find_element(By.ID, "link").get_attribute("value"))
                    self.assertEqual(len(server.drops()), 1)
                    stored = os.path.getsize(os.path.join(server.storage, server.drops()[0]))
                    self.assertLessEqual(stored, limit)
                    # One byte more would have crossed it.
                    self.assertGreater(stored, limit - (18 if limit > 4096 else 8))
                    got = korvel(["get", link.replace(origin, server.url)], self.dir)
                    self.assertEqual(got.returncode, 0, got.stdout)
                finally:
                    relay.close()
                    server.remove()

    def test_the_receive_page_tells_the_file_size_and_the_keeping_time(self):
        key = os.urandom(32)
        # Sealed text may hold a text secret instead, which only opening it tells.
        drops = [(self.send_with_cli(b"large.bin", pseudo_random(3 * 1024 * 1024 + 5, 2)),
                  "The drop is there: a text secret, or a file of about 3.0 MiB ("),
                 (f"{self.server.url}/d/{self.send_v2('in.bin', bytes(200 * 1024 + 3), key)}#{b64url(key)}",
                  "The drop is there: a file of about 200.0 KiB (")]
        for link, said in drops:
            with self.subTest(said):
                self.driver.get(link)
                self.assertTrue(self.text_of("presence", "The drop is there").startswith(said))
                self.assertRegex(self.text_of("kept", "kept until"), r"\(about (59|60) minutes from now\)")
                drop_id = link.split("#")[0].rsplit("/", 1)[1]
                look = urllib.request.Request(f"{self.server.url}/download/{drop_id}", method="HEAD")
                with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(look, timeout=WAIT) as answer:
                    stored = os.path.getmtime(os.path.join(self.server.storage, drop_id))
                    expires = email.utils.parsedate_to_datetime(answer.headers["Korvel-Expires"]).timestamp()
                    self.assertEqual(expires, int(stored) + 3600)
                    self.assertEqual(answer.headers["Korvel-Retention"], "3600")

    # ---- after a send
    def test_after_a_send_the_link_is_a_qr_code_and_another_file_can_follow(self):
        if shutil.which("zbarimg") is None:
            self.skipTest("zbarimg (zbar-tools) is missing")

        def decoded():
            path = os.path.join(self.dir, "qr.png")
            with open(path, "wb") as f:
                f.write(self.by_id("qr").screenshot_as_png)
            found = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, timeout=WAIT)
            return found.stdout.decode().rstrip("\n")

        first = self.send_in_page(self.write("first.txt", b"one"))
        self.assertEqual(decoded(), first)
        self.assertFalse(self.by_id("send-form").is_displayed())
        self.assertEqual(self.by_id("share").is_displayed(),
                         self.driver.execute_script("return typeof navigator.share === 'function'"))
        # "Send another": the form as new, nothing of the last drop left on the page.
        self.by_id("again").click()
        self.wait(lambda d: d.find_element(By.ID, "send-form").is_displayed())
        self.assertFalse(self.by_id("result").is_displayed())
        self.assertEqual([self.by_id("file").get_attribute("value"), self.by_id("chosen").text,
                          self.by_id("status").text, self.by_id("link").get_attribute("value")], ["", "", "", ""])
        self.assertFalse(self.by_id("send").is_enabled())
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "file")
        self.by_id("file").send_keys(self.write("second.txt", b"two"))
        self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
        self.by_id("send").click()
        second = self.wait(lambda d: (d.find_element(By.ID, "link").get_attribute("value") or None))
        self.assertNotEqual(second, first)
        self.assertEqual(decoded(), second)
        for link, contents in [(first, b"one"), (second, b"two")]:
            got = korvel(["get", link], self.dir)
            self.assertEqual(got.returncode, 0, got.stdout)

    def test_the_share_button_hands_the_link_to_the_system_where_there_is_one(self):
        shared = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
            "navigator.share = async (data) => { window.sharedData = data; };")})
        try:
            link = self.send_in_page(self.write("shared.txt", b"passed on"))
            self.by_id("share").click()
            self.assertEqual(self.wait(lambda d: d.execute_script("return window.sharedData")), {"url": link})
        finally:
            self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", shared)

    # ---- the page against the formats' description
    def test_the_page_seals_the_record_exactly_as_the_command_line_does(self):
        name = "r\u00e9sum\u00e9 <a&b> \"q\" \u2028 'x'.txt"
        contents = pseudo_random(5000, 4)
        records = []
        for link in (self.send_with_cli(name.encode(), contents),
                     self.send_in_page(self.write(name.encode(), contents))):
            drop_id, key = link.split("/d/", 1)[1].split("#")
            with open(os.path.join(self.server.storage, drop_id), "rb") as f:
                records.append(open_v1(f.read(), base64.urlsafe_b64decode(key)))
        self.assertEqual(records[1], records[0])
        self.assertIn(b"\\u003ca\\u0026b\\u003e \\\"q\\\" \\u2028", records[0])

    def test_large_files_follow_the_chunked_format_both_ways(self):
        # Sealed by the page: opened here.
        contents = pseudo_random(10485760 + 65536 + 9, 5)
        link = self.send_in_page(self.write("out.bin", contents))
        drop_id, key = link.split("/d/", 1)[1].split("#")
        with open(os.path.join(self.server.storage, drop_id), "rb") as f:
            metadata, opened = open_v2(f.read(), base64.urlsafe_b64decode(key))
        self.assertEqual(metadata, '{"filename":"out.bin","size":%d}' % len(contents))
        self.assertTrue(opened == contents)
        self.receive_in_page(link)
        self.assertTrue(self.downloaded("out.bin") == contents)
        # Sealed here, with the claim hash: opened in the page, which shows its claim token.
        for size in (0, 65536, 200 * 1024 + 3):
            with self.subTest(size=size):
                key = os.urandom(32)
                contents = pseudo_random(size, size)
                token, hashed = claim_hash(key)
                drop_id = self.send_v2("in.bin", contents, key)
                for leftover in os.listdir(self.downloads):
                    os.remove(os.path.join(self.downloads, leftover))
                self.receive_in_page(f"{self.server.url}/d/{drop_id}#{b64url(key)}")
                self.assertEqual(self.downloaded("in.bin"), contents)
                shown = self.driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "Promise.all([KorvelFormats.claimToken(KorvelFormats.keyFromText(arguments[0])),"
                    "KorvelFormats.claimHash(KorvelFormats.keyFromText(arguments[0]))]).then(done);",
                    b64url(key))
                self.assertEqual(shown, [token, hashed])

    def test_a_large_file_sent_with_the_command_line_arrives_in_the_page(self):
        contents = pseudo_random(10485760 + 65536 + 11, 6)
        self.write("big.bin", contents)
        sent = korvel(["send", "-file", "big.bin", "-host", self.server.url], self.dir)
        if b"exceeds 10MB" in sent.stdout:
            self.skipTest("this korvel send does not seal the chunked format yet")
        self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr)
        link = printed_link(sent.stdout.decode())
        self.receive_in_page(link)
        self.assertTrue(self.downloaded("big.bin") == contents)

    def test_a_wrong_key_for_a_chunked_drop_is_refused_before_it_is_burnt(self):
        key = os.urandom(32)
        drop_id = self.send_v2("kept.bin", b"kept", key)
        probe = urllib.request.Request(f"{self.server.url}/download/{drop_id}", method="GET",
                                       headers={"Korvel-Claim": b64url(bytes(32))})
        try:
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(probe):
                self.skipTest("this server keeps no claim hash yet")
        except urllib.error.HTTPError as refused:
            self.assertEqual(refused.code, 403)
        self.receive_in_page(f"{self.server.url}/d/{drop_id}#{b64url(os.urandom(32))}")
        status = self.text_of("status", "Wrong key")
        self.assertIn("Wrong key for this drop; it is still there.", status)
        self.assertIn(drop_id, self.server.drops())
        # The refusal shows in the console as a failed load, and nothing else does.
        for entry in self.driver.get_log("browser"):
            if entry["level"] == "SEVERE":
                self.assertIn(f"/download/{drop_id} - Failed to load resource: the server responded "
                              "with a status of 403", entry["message"])
        # The stale button is gone; the right key, pasted, opens the drop.
        self.assertFalse(self.by_id("receive").is_displayed())
        self.by_id("key").send_keys(b64url(key) + Keys.ENTER)
        self.wait(lambda d: d.find_element(By.ID, "receive").is_displayed())
        self.by_id("receive").click()
        self.assertEqual(self.downloaded("kept.bin"), b"kept")

    def test_the_server_never_receives_the_key_from_the_page(self):
        relay = RecordingRelay(self.server.port)
        try:
            origin = f"http://127.0.0.1:{relay.port}"
            self.driver.get(origin + "/")
            self.by_id("file").send_keys(self.write("quiet.txt", b"between us"))
            self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
            self.by_id("send").click()
            link = self.wait(lambda d: d.find_element(By.ID, "link").get_attribute("value"))
            self.assertTrue(link.startswith(origin + "/d/"), link)
            self.receive_in_page(link)
            self.assertEqual(self.downloaded("quiet.txt"), b"between us")
            key = link.split("#", 1)[1]
            with relay.lock:
                sent = bytes(relay.sent)
            self.assertIn(b"POST /upload", sent)
            self.assertIn(b"GET /download/", sent)
            raw = base64.urlsafe_b64decode(key)
            for form in (key.encode(), key[:20].encode(), raw.hex()[:20].encode(), raw):
                self.assertNotIn(form, sent)
            self.assertNotIn(key[:20], self.server.log_text())
        finally:
            relay.close()

    def test_the_page_agrees_with_the_published_vectors(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                               "format-vectors.json")) as f:
            vectors = json.load(f)
        key_text = vectors["key_text"]
        key = base64.urlsafe_b64decode(key_text)
        self.driver.get(self.server.url + "/")
        self.assertEqual(self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const key = KorvelFormats.keyFromText(arguments[0]);"
            "Promise.all([KorvelFormats.claimToken(key), KorvelFormats.claimHash(key)]).then(done);",
            key_text), [vectors["claim_token_text"], vectors["claim_hash_text"]])
        # The revoke token: from the vectors where they have it, else derived here.
        revoke_token = hkdf(key, b"", "korvel revoke token")
        self.assertEqual(self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const key = KorvelFormats.keyFromText(arguments[0]);"
            "Promise.all([KorvelFormats.revokeToken(key), KorvelFormats.revokeHash(key)]).then(done);",
            key_text), [vectors.get("revoke_token_text", b64url(revoke_token)),
                        vectors.get("revoke_hash_text", b64url(hashlib.sha256(revoke_token).digest()))])
        hex_digest = (
            "const hex = (buffer) => [...new Uint8Array(buffer)]"
            ".map((b) => b.toString(16).padStart(2, '0')).join('');"
            "const digest = (parts) => new Blob(parts).arrayBuffer()"
            ".then((b) => crypto.subtle.digest('SHA-256', b)).then(hex);")
        seal = hex_digest + (
            "const [keyText, saltHex, name, length, done] = arguments;"
            "const contents = new Uint8Array(length).map((_, i) => i % 251);"
            "const salt = Uint8Array.from(saltHex.match(/../g), (h) => parseInt(h, 16));"
            "KorvelFormats.sealV2(new Blob([contents]), name, KorvelFormats.keyFromText(keyText),"
            " { salt }).then(digest).then(done, (e) => done('error: ' + e.message));")
        # The drop is handed over in uneven pieces, as a download arrives.
        open_ = hex_digest + (
            "const [keyText, sealed, done] = arguments;"
            "const bytes = KorvelFormats.decodeBase64(sealed, KorvelFormats.URL_SAFE);"
            "let at = 0;"
            "const reader = new KorvelFormats.ByteReader(async () => {"
            "  if (at >= bytes.length) return null;"
            "  const piece = bytes.subarray(at, at + 1000 + (at % 7)); at += piece.length; return piece; });"
            "const parts = [];"
            "KorvelFormats.openV2(reader, KorvelFormats.keyFromText(keyText), async () =>"
            " ({ write: async (b) => parts.push(b), close: async () => {} }))"
            ".then((file) => digest(parts).then((d) => done([file.name, file.size, d])),"
            " (e) => done('error: ' + e.message));")
        for vector in vectors["vectors"]:
            with self.subTest(vector["title"]):
                name = json.loads(vector["metadata"])["filename"]
                contents = bytes(i % 251 for i in range(vector["contents_length"]))
                self.assertEqual(self.driver.execute_async_script(
                    seal, key_text, vectors["salt_hex"], name, len(contents)), vector["sealed_sha256"])
                sealed = seal_v2(name, contents, key, salt=bytes.fromhex(vectors["salt_hex"]))
                self.assertEqual(hashlib.sha256(sealed).hexdigest(), vector["sealed_sha256"])
                self.assertEqual(self.driver.execute_async_script(open_, key_text, b64url(sealed)),
                                 [name, len(contents), hashlib.sha256(contents).hexdigest()])
                for damage, broken in [("cut short", sealed[:-1]), ("one byte more", sealed + b"\0"),
                                       ("a chunk's byte changed", sealed[:-1] + bytes([sealed[-1] ^ 1]))]:
                    with self.subTest(damage=damage):
                        self.assertTrue(str(self.driver.execute_async_script(
                            open_, key_text, b64url(broken))).startswith("error: The drop is damaged"))
                wrong = self.driver.execute_async_script(open_, b64url(bytes(32)), b64url(sealed))
                self.assertEqual(wrong, "error: The key does not open this drop.")

    # ---- names from elsewhere
    def test_names_show_their_controls_as_escapes_as_the_command_line_shows_them(self):
        # The command line's own cases: controls, bidirectional controls, C1, and text that stays.
        cases = [("plain name.txt", "plain name.txt"),
                 ("na\u00efve \u65e5 \U0001f600\u00a0.txt", "na\u00efve \u65e5 \U0001f600\u00a0.txt"),
                 ("a\x1b[31mb", "a\\x1b[31mb"),
                 ("tab\there\nnl\r\x00\x7f", "tab\\there\\nnl\\r\\x00\\x7f"),
                 ("csi\u009b2J", "csi\\u009b2J"),
                 ("invoice\u202egpj.exe", "invoice\\u202egpj.exe"),
                 ("\u061c\u200e\u200f\u202a\u2066\u2069", "\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069"),
                 ("\u061b\u200d\u2029\u202f\u2065\u206a", "\u061b\u200d\u2029\u202f\u2065\u206a")]
        self.driver.get(self.server.url + "/")
        self.assertEqual(self.driver.execute_script(
            "return arguments[0].map((n) => KorvelPage.shownName(n));", [n for n, _ in cases]),
            [shown for _, shown in cases])
        self.assertEqual(self.driver.execute_script(
            "return KorvelPage.shownName('lone' + String.fromCharCode(0xd800))"), "lone\\ud800")

        # Wherever a page shows a name: the chosen file, the status line, the button to save again.
        chosen = "photo\u202egnp.txt"
        self.driver.get(self.server.url + "/")
        self.by_id("file").send_keys(os.fsdecode(self.write(chosen.encode(), b"mine")))
        self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
        self.assertEqual(self.driver.execute_script("return document.getElementById('chosen').textContent"),
                         "photo\\u202egnp.txt, 4 bytes")
        name = "\x1b[1mphoto\u202egnp.txt"
        shown = "\\x1b[1mphoto\\u202egnp.txt"
        link = self.send_with_cli(name.encode(), b"as text")
        got = korvel(["get", link], self.dir)
        self.assertTrue(got.stdout.decode().endswith(f"[SUCCESS] Saved as: downloaded_{shown}\n"), got.stdout)
        key = os.urandom(32)
        links = [self.send_with_cli(name.encode(), b"sealed whole"),
                 f"{self.server.url}/d/{self.send_v2(name, b'sealed in chunks', key)}#{b64url(key)}"]
        for link in links:
            with self.subTest(link):
                self.driver.get(link)
                self.text_of("presence", "The drop is there")
                self.driver.execute_script(
                    "window.shownTexts = [];"
                    "for (const id of ['status', 'saved', 'save']) {"
                    "  const element = document.getElementById(id);"
                    "  new MutationObserver((records) => records.forEach((r) =>"
                    "    r.addedNodes.forEach((n) => window.shownTexts.push(n.textContent))))"
                    "    .observe(element, { childList: true, characterData: true, subtree: true });"
                    "}")
                self.by_id("receive").click()
                self.text_of("status", "Opened")
                texts = self.driver.execute_script("return window.shownTexts")
                self.assertIn(f"Opened {shown}: your browser saves it to its downloads.", texts)
                self.assertIn(f"Save {shown} again", texts)
                if link == links[1]:
                    self.assertTrue(any(t.startswith(f"Opening {shown}, ") for t in texts), texts)
                for text in texts:
                    self.assertNotIn("\u202e", text)
                    self.assertNotIn("\x1b", text)

    # ---- text secrets
    def send_text_in_page(self, text):
        self.driver.get(self.server.url + "/")
        self.by_id("mode-text").click()
        self.set_text(text)
        self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
        self.by_id("send").click()
        return self.wait(lambda d: d.find_element(By.ID, "link").get_attribute("value"))

    def set_text(self, text):
        """Puts `text` in the text area as typing would, faster than keys for long texts."""
        self.driver.execute_script(
            "const area = document.getElementById('text'); area.value = arguments[0];"
            "area.dispatchEvent(new Event('input'));", text)

    def reveal_secret_in_page(self, link, text):
        self.driver.get(link)
        self.text_of("presence", "The drop is there")
        self.by_id("receive").click()
        self.text_of("status", 'Opened a text secret: press "Reveal" to show it.')
        # Nowhere on the page, in its title or its address until asked for.
        self.assertFalse(self.by_id("secret").is_displayed())
        self.assertNotIn(text.strip(), self.driver.page_source)
        self.assertNotIn(text.strip(), self.driver.title + self.driver.current_url)
        self.assertIn("gone from the server", self.by_id("secret-box").text)
        self.by_id("reveal").click()
        self.assertEqual(self.driver.execute_script("return document.getElementById('secret').textContent"), text)
        self.assertNotIn(text.strip(), self.driver.title + self.driver.current_url)
        self.driver.execute_script("navigator.clipboard.writeText = async (t) => { window.copied = t; };")
        self.by_id("copy-secret").click()
        self.assertEqual(self.wait(lambda d: d.execute_script("return window.copied")), text)
        self.text_of("status", "The secret is copied.")
        self.by_id("reveal").click()
        self.assertEqual(self.by_id("reveal").text, "Reveal")
        self.assertNotIn(text.strip(), self.driver.page_source)

    def test_a_text_secret_from_the_page_opens_as_text_on_the_command_line_and_in_the_page(self):
        text = "p\u00e4ssw\u00f6rd: hunter2 \U0001f511\n  second line\n"
        link = self.send_text_in_page(text)
        drop_id, key = link.split("/d/", 1)[1].split("#")
        with open(os.path.join(self.server.storage, drop_id), "rb") as f:
            self.assertEqual(open_v1(f.read(), base64.urlsafe_b64decode(key)), text.encode())
        got = korvel(["get", link], self.dir)
        self.assertEqual(got.returncode, 0, got.stdout)
        self.assertTrue(got.stdout.endswith(b"\n" + text.encode()), got.stdout)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("downloaded_")], [])

        self.reveal_secret_in_page(self.send_text_in_page(text), text)

    def test_a_text_secret_from_the_command_line_opens_in_the_page(self):
        text = "from a pipe: s3cr3t\n"
        sent = korvel(["send", "-text", "-host", self.server.url], self.dir, stdin=text.encode())
        if sent.returncode != 0 and b"-text" in sent.stdout + sent.stderr:
            self.skipTest("this korvel send has no -text")
        self.assertEqual(sent.returncode, 0, sent.stdout + sent.stderr)
        self.reveal_secret_in_page(printed_link(sent.stdout.decode()), text)

    def test_a_text_that_cannot_go_as_text_is_refused_before_it_is_sealed(self):
        before = self.server.drops()
        # Sealed text is at most 10 MiB of base64: 7.5 MiB less the nonce and the tag.
        largest = 10485760 // 4 * 3 - 12 - 16
        self.driver.get(self.server.url + "/")
        self.by_id("mode-text").click()
        for text, said in [('{"user": "me", "password": "x"}', "for a file record"),
                           ("null", "for a file record"),
                           ("x" * (largest + 1), "a text secret can be 7.5 MiB at most"),
                           ("", None)]:
            with self.subTest(said=said, length=len(text)):
                self.set_text("ready")
                self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
                self.set_text(text)
                if said:
                    self.assertIn("Nothing was sent.", self.text_of("status", said))
                self.assertFalse(self.by_id("send").is_enabled())
        self.assertEqual(self.server.drops(), before)
        self.set_text("x" * largest)
        self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())

    # ---- several files as one bundle
    def tar_in_page(self, entries):
        """The archive the page's tar writer makes of (name, contents, mtime in ms), or its error."""
        return self.driver.execute_async_script(
            "const [entries, done] = arguments;"
            "try {"
            "  const files = entries.map(([name, data, time]) => new File("
            "    [KorvelFormats.decodeBase64(data)], name, { lastModified: time }));"
            "  KorvelTar.archive(files).arrayBuffer().then((b) =>"
            "    done(KorvelFormats.encodeBase64(new Uint8Array(b))));"
            "} catch (e) { done({ error: e.message, name: e.entryName }); }",
            [[name, base64.b64encode(data).decode(), time_ms] for name, data, time_ms in entries])

    def test_the_tar_writer_makes_archives_that_tar_readers_unpack(self):
        self.driver.get(self.server.url + "/")
        # Names at ustar's 100 bytes and past it, and names whose pax record's length crosses
        # from two digits to three; contents around a block's size.
        entries = [("a" * 100, b"", 0), ("b" * 101, b"x", 1700000000999),
                   ("block.bin", pseudo_random(512, 1), 0), ("odd.bin", pseudo_random(513, 2), 0),
                   ("few.bin", pseudo_random(511, 3), 0), ("r\u00e9sum\u00e9 \u65e5.txt", b"unicode", 0)]
        entries += [("\u00e9" * k, bytes([k]), 0) for k in range(43, 49)]
        archive = base64.b64decode(self.tar_in_page(entries))
        self.assertEqual(len(archive) % 512, 0)
        self.assertTrue(archive.endswith(bytes(1024)))
        self.assertNotIn(b"PaxHeaders/" + b"a" * 20, archive)  # ustar's name field was enough
        with tarfile.open(fileobj=io.BytesIO(archive), errorlevel=2) as tar:
            members = tar.getmembers()
            self.assertEqual([m.name for m in members], [name for name, _, _ in entries])
            for member, (name, data, time_ms) in zip(members, entries):
                with self.subTest(name):
                    self.assertTrue(member.isreg())
                    self.assertEqual((member.mode, member.mtime, member.size), (0o644, time_ms // 1000, len(data)))
                    self.assertEqual(tar.extractfile(member).read(), data)
        # GNU tar, strict about checksums, unpacks the same.
        self.write("archive.tar", archive)
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        unpacked = subprocess.run(["tar", "-xf", os.path.join(self.dir, "archive.tar"), "-C", out],
                                  capture_output=True, timeout=WAIT)
        self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted(name for name, _, _ in entries))

        for names, refused in [(["same", "other", "same"], "same"), ([""], ""), (["."], "."),
                               ([".."], ".."), (["a/b"], "a/b"), (["a\\b"], "a\\b")]:
            with self.subTest(names=names):
                self.assertEqual(self.tar_in_page([(n, b"", 0) for n in names])["name"], refused)

    def test_several_files_go_as_one_tar_bundle(self):
        files = [("a.txt", b"alpha\n"), ("empty", b""), ("r\u00e9sum\u00e9.txt", b"unicode name"),
                 ("n" * 120 + ".txt", b"a long name"), ("odd.bin", pseudo_random(70000, 9))]
        paths = [os.fsdecode(self.write(n.encode(), c)) for n, c in files]

        def send():
            self.driver.get(self.server.url + "/")
            self.by_id("file").send_keys("\n".join(paths))
            self.assertTrue(self.text_of("chosen", "5 files").startswith("5 files, "))
            self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
            self.by_id("send").click()
            return self.wait(lambda d: d.find_element(By.ID, "link").get_attribute("value"))

        link = send()
        drop_id, key = link.split("/d/", 1)[1].split("#")
        with open(os.path.join(self.server.storage, drop_id), "rb") as f:
            metadata, archive = open_v2(f.read(), base64.urlsafe_b64decode(key))
        self.assertEqual(metadata, '{"filename":"files.tar","size":%d,"bundle":"tar","files":5}' % len(archive))
        with tarfile.open(fileobj=io.BytesIO(archive), errorlevel=2) as tar:
            self.assertEqual([(m.name, tar.extractfile(m).read()) for m in tar.getmembers()], files)

        # The command line unpacks a bundle where it knows them, and saves the tar where not.
        got = korvel(["get", link], self.dir)
        self.assertEqual(got.returncode, 0, got.stdout)
        unpacked = os.path.join(self.dir, "downloaded_files")
        if os.path.isdir(unpacked):
            self.assertEqual(sorted(os.listdir(unpacked)), sorted(n for n, _ in files))
            for name, contents in files:
                with open(os.path.join(unpacked, name), "rb") as f:
                    self.assertEqual(f.read(), contents, name)
        else:
            with open(os.path.join(self.dir, "downloaded_files.tar"), "rb") as f:
                self.assertTrue(f.read() == archive)

        self.receive_in_page(send())
        self.assertIn("It is a tar archive of 5 files", self.text_of("status", "tar archive"))
        self.assertTrue(self.downloaded("files.tar") == archive)

    def test_two_files_of_one_name_are_refused_before_anything_is_sent(self):
        paths = []
        for folder in ("one", "two"):
            os.mkdir(os.path.join(self.dir, folder))
            paths.append(self.write(os.path.join(folder, "same.txt"), folder.encode()))
        before = self.server.drops()
        self.driver.get(self.server.url + "/")
        self.by_id("file").send_keys("\n".join(paths))
        self.assertEqual(self.text_of("status", "Nothing was sent."),
                         '"same.txt" is the name of two of the files. Nothing was sent.')
        self.assertFalse(self.by_id("send").is_enabled())
        self.assertEqual(self.server.drops(), before)

    # ---- keeping time and revoking, after a send
    def server_revokes(self, server):
        """Whether the server has the revoke route (it answers other methods there with 405)."""
        look = urllib.request.Request(f"{server.url}/revoke/{'0' * 8}-0000-4000-8000-{'0' * 12}", method="GET")
        try:
            urllib.request.build_opener(urllib.request.ProxyHandler({})).open(look, timeout=WAIT)
        except urllib.error.HTTPError as answer:
            return answer.code == 405
        return False

    def expires_of(self, server, drop_id):
        look = urllib.request.Request(f"{server.url}/download/{drop_id}", method="HEAD")
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(look, timeout=WAIT) as answer:
            return email.utils.parsedate_to_datetime(answer.headers["Korvel-Expires"]).timestamp()

    def test_the_keeping_time_chosen_is_the_drops_own(self):
        server = Server(retention="168h")
        try:
            if not self.server_revokes(server):
                self.skipTest("this server keeps no chosen expiry yet")
            self.driver.get(server.url + "/")
            self.text_of("terms", "Kept for 7 days at most")
            options = self.driver.execute_script(
                "return [...document.getElementById('expire').options].map((o) => [o.value, o.text])")
            self.assertEqual(options, [["3600", "1 hour"], ["86400", "1 day"],
                                       ["", "7 days, the longest this server keeps drops"]])
            for choice, seconds, shown in [("86400", 86400, "about 24 hours"), ("", 7 * 86400, "about 7 days")]:
                with self.subTest(seconds=seconds):
                    self.driver.get(server.url + "/")
                    self.text_of("terms", "Kept for 7 days at most")
                    self.driver.execute_script("document.getElementById('expire').value = arguments[0]", choice)
                    self.by_id("file").send_keys(self.write("kept.txt", b"for a while"))
                    self.wait(lambda d: d.find_element(By.ID, "send").is_enabled())
                    sent_at = time.time()
                    self.by_id("send").click()
                    link = self.wait(lambda d: d.find_element(By.ID, "link").get_attribute("value"))
                    self.assertIn(f"({shown} from now)", self.text_of("kept-until", "kept until"))
                    drop_id = link.split("#")[0].rsplit("/", 1)[1]
                    self.assertAlmostEqual(self.expires_of(server, drop_id), sent_at + seconds, delta=WAIT)
        finally:
            server.remove()

    def test_a_drop_sent_from_the_page_can_be_revoked_until_it_is_fetched(self):
        if not self.server_revokes(self.server):
            self.skipTest("this server cannot revoke drops yet")
        for name, fetched_first in [("text", False), ("sealed whole", False), ("chunked", False),
                                    ("fetched", True)]:
            with self.subTest(name):
                if name == "text":
                    link = self.send_text_in_page("revoke me")
                else:
                    size = 10485760 if name == "chunked" else 10
                    link = self.send_in_page(self.write(name + ".bin", bytes(size)))
                drop_id = link.split("#")[0].rsplit("/", 1)[1]
                self.by_id("check").click()
                self.text_of("after", "Waiting: nobody has fetched it.")
                if fetched_first:
                    self.assertEqual(korvel(["get", link], self.dir).returncode, 0)
                self.by_id("revoke").click()
                said = "Nothing to revoke" if fetched_first else "Revoked: the drop is gone"
                self.text_of("after", said)
                self.assertFalse(self.by_id("revoke").is_enabled())
                self.assertNotIn(drop_id, self.server.drops())
                self.by_id("check").click()
                self.text_of("after", "Gone: fetched, expired or revoked.")
                if not fetched_first:
                    got = korvel(["get", link], self.dir)
                    self.assertNotEqual(got.returncode, 0)
                self.only_failed_loads_logged()

    # ---- what must not burn a drop
    def test_fetching_or_opening_the_link_burns_nothing(self):
        link = self.send_with_cli(b"kept.txt", b"still here")
        page = link.split("#")[0]
        drop_id = page.rsplit("/", 1)[1]
        self.assertIn(drop_id, self.server.drops())
        no_redirects = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for method, url in [("GET", link), ("HEAD", link),
                            ("GET", self.server.url + "/d/./" + drop_id),  # redirected, followed
                            ("GET", self.server.url + "//d/" + drop_id),
                            ("HEAD", self.server.url + "/download/" + drop_id)]:
            with self.subTest(f"{method} {url}"):
                with no_redirects.open(urllib.request.Request(url, method=method), timeout=WAIT) as answer:
                    self.assertEqual(answer.status, 200)
                    if method == "GET":
                        self.assertIn(b"Receive a file", answer.read())
                self.assertIn(drop_id, self.server.drops())
        self.driver.get(link)
        sealed = os.path.getsize(os.path.join(self.server.storage, drop_id))
        self.text_of("presence", f"({sealed} bytes sealed)")
        self.assertIn(drop_id, self.server.drops())
        got = korvel(["get", link], self.dir)
        self.assertEqual(got.returncode, 0, got.stdout)

    # ---- keys that do not fit
    def test_a_link_without_a_whole_key_asks_for_one(self):
        key = os.urandom(32)
        sealed_text = self.send_with_cli(b"secret.txt", b"for your eyes")
        chunked = f"{self.server.url}/d/{self.send_v2('chunks.bin', b'in chunks', key)}#{b64url(key)}"
        # The page's link as it came, what the page says of it, what is pasted, what arrives.
        for link, fragment, problem, pasted, name, contents in [
                (sealed_text, "#not-a-key", "malformed", sealed_text.split("#")[1], "secret.txt", b"for your eyes"),
                (chunked, "", "no key", chunked, "chunks.bin", b"in chunks")]:
            with self.subTest(problem):
                page, drop_id = link.split("#")[0], link.split("#")[0].rsplit("/", 1)[1]
                self.driver.get(page + fragment)
                self.text_of("key-problem", problem)
                self.assertFalse(self.by_id("receive").is_displayed())
                for wrong, said in [("A" * 20, "not a whole key"), (chunked if link != chunked else sealed_text,
                                                                   "another drop")]:
                    self.by_id("key").clear()
                    self.by_id("key").send_keys(wrong + Keys.ENTER)
                    self.text_of("key-problem", said)
                    self.assertFalse(self.by_id("receive").is_displayed())
                self.assertIn(drop_id, self.server.drops())
                self.by_id("key").clear()
                self.by_id("key").send_keys(pasted + Keys.ENTER)
                self.wait(lambda d: d.find_element(By.ID, "receive").is_displayed())
                self.assertFalse(self.by_id("key").is_displayed())
                self.by_id("receive").click()
                self.assertEqual(self.downloaded(name), contents)

    # ---- when it cannot work out: what went wrong, and what to do next
    def test_each_error_state_says_what_to_do_and_offers_no_stale_button(self):
        ask_again = "Ask the sender to send it again."
        later = "reload this page in a while"
        see = "Reload this page to see whether the drop is still there"
        down = Server()
        no_database = Server(database=f"postgresql://korvel@127.0.0.1:{free_port()}/korvel?connect_timeout=2")
        try:
            def never_stored():
                return f"{self.server.url}/d/{'0' * 8}-0000-4000-8000-{'0' * 12}#{b64url(os.urandom(32))}", None

            def taken_meanwhile():
                link = self.send_with_cli(b"raced.txt", b"first come")

                def take():
                    self.assertEqual(korvel(["get", link], self.dir).returncode, 0)
                return link, take

            def wrong_key():
                link = self.send_with_cli(b"locked.txt", b"not for you")
                return link.split("#")[0] + "#" + "A" * 43 + "=", None

            def server_gone():
                self.write("lost.txt", b"unreachable")
                sent = korvel(["send", "-file", "lost.txt", "-host", down.url], self.dir)
                self.assertEqual(sent.returncode, 0, sent.stdout)
                return printed_link(sent.stdout.decode()), down.stop

            def storage_down():
                return f"{no_database.url}/d/{'1' * 8}-1111-4111-8111-{'1' * 12}#{b64url(os.urandom(32))}", None

            # How the drop fails, whether the page finds that out on opening (or only on the
            # button), what it says and what it advises.
            for name, setup, on_open, problem, advice in [
                    ("never stored", never_stored, True, "There is no drop here", ask_again),
                    ("taken meanwhile", taken_meanwhile, False, "The drop is gone", ask_again),
                    ("wrong key, sealed text", wrong_key, False, "The key does not open this drop.", ask_again),
                    ("server gone", server_gone, False, "The connection to the server failed.", see),
                    ("storage unavailable", storage_down, True, "The server answered 503", later)]:
                with self.subTest(name):
                    link, meanwhile = setup()
                    self.driver.get(link)
                    if not on_open:
                        self.text_of("presence", "The drop is there")
                        if meanwhile:
                            meanwhile()
                        self.by_id("receive").click()
                    self.text_of("status", problem)
                    self.assertIn(advice, self.text_of("advice", advice))
                    for stale in ("receive", "presence", "kept", "key"):
                        self.assertFalse(self.by_id(stale).is_displayed(), stale)
                    self.only_failed_loads_logged()
        finally:
            down.remove()
            no_database.remove()

    # ---- where the page cannot work
    def test_over_plain_http_from_another_name_the_page_asks_for_https(self):
        for path in ("/", "/d/00000000-0000-4000-8000-000000000000#" + "A" * 43 + "="):
            with self.subTest(path):
                self.driver.get(f"http://korvel.test:{self.server.port}{path}")
                self.wait(lambda d: d.find_element(By.ID, "insecure").is_displayed())
                self.assertIn("needs HTTPS", self.by_id("insecure").text)
                for hidden in ("send-form", "receive-box"):
                    found = self.driver.find_elements(By.ID, hidden)
                    self.assertTrue(all(not e.is_displayed() for e in found))

    # ---- accessibility
    def accessibility_problems(self):
        """Named controls, a main landmark and one h1, from Chromium's own accessibility tree."""
        tree = self.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        problems = []
        roles = []
        for node in tree:
            if node.get("ignored"):
                continue
            role = node.get("role", {}).get("value", "")
            roles.append(role)
            name = node.get("name", {}).get("value", "")
            if role in ("button", "textbox", "link", "progressbar") and not name.strip():
                problems.append(f"{role} without a name")
        if "main" not in roles:
            problems.append("no main landmark")
        if self.driver.execute_script("return document.querySelectorAll('h1').length") != 1:
            problems.append("not exactly one h1")
        if not self.driver.execute_script("return document.documentElement.lang"):
            problems.append("no language")
        # On a phone's width nothing runs off the side of the screen.
        size = self.driver.get_window_size()
        self.driver.set_window_size(360, 740)
        if self.driver.execute_script(
                "return document.documentElement.scrollWidth > document.documentElement.clientWidth"):
            problems.append("wider than a phone's screen")
        self.driver.set_window_size(size["width"], size["height"])
        # Every control is reachable with the Tab key alone.
        controls = self.driver.execute_script(
            "return [...document.querySelectorAll('input,button,a[href]')]"
            ".filter(e => e.offsetParent !== null && !e.disabled).map(e => e.id)")
        reached = set()
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.click()
        for _ in range(2 * len(controls) + 2):
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
            reached.add(self.driver.switch_to.active_element.get_attribute("id"))
        problems += [f"{c} not reachable by Tab" for c in controls if c not in reached]
        return problems

    def test_both_pages_pass_the_accessibility_check(self):
        link = self.send_in_page(self.write("a11y.txt", b"accessible"))
        # The focus follows the work: on the link's heading once it is there.
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "result-heading")
        self.assertEqual(self.accessibility_problems(), [])
        self.driver.get(link)
        self.text_of("presence", "The drop is there")
        self.assertEqual(self.accessibility_problems(), [])
        # Keyboard alone: the button takes Enter.
        self.by_id("receive").send_keys(Keys.ENTER)
        self.text_of("status", "Opened a11y.txt")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "result-heading")
        self.assertEqual(self.downloaded("a11y.txt"), b"accessible")

    def test_the_text_mode_and_a_revealed_secret_pass_the_accessibility_check(self):
        self.driver.get(self.server.url + "/")
        self.text_of("terms", "Kept")
        self.by_id("mode-text").send_keys(Keys.ENTER)
        self.assertEqual(self.by_id("mode-text").get_attribute("aria-pressed"), "true")
        self.assertEqual(self.accessibility_problems(), [])
        link = self.send_text_in_page("accessible secret")
        self.driver.get(link)
        self.text_of("presence", "The drop is there")
        self.by_id("receive").send_keys(Keys.ENTER)
        self.text_of("status", "Opened a text secret")
        self.by_id("reveal").send_keys(Keys.ENTER)
        self.assertEqual(self.by_id("reveal").get_attribute("aria-expanded"), "true")
        self.assertEqual(self.accessibility_problems(), [])


if __name__ == "__main__":
    KORVEL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
