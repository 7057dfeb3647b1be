#!/usr/bin/python3
"""The browser page in a real headless Chromium, against a real korvel server on loopback.

Usage: page_test.py KORVEL_BINARY [unittest arguments]. Exits 77 (skipped) when Chromium,
its driver or Selenium are missing.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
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

    def __init__(self, max_size=64 * 1024 * 1024):
        self.dir = tempfile.mkdtemp(prefix="korvel-page-server-")
        self.storage = os.path.join(self.dir, "uploads")
        for _ in range(5):
            self.port = free_port()
            with open(os.path.join(self.dir, "korvel.json"), "w") as f:
                json.dump({"port": str(self.port), "storage_path": "uploads",
                           "max_file_size": max_size, "retention": "1h"}, f)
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
                    if entry["level"] == "SEVERE" and "favicon.ico" not in entry["message"]]
        self.assertEqual(problems, [])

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
        self.receive_in_page(f"{self.server.url}/d/{drop_id}#{b64url(key)}")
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
            " () => {}, salt).then(digest).then(done, (e) => done('error: ' + e.message));")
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
        self.text_of("presence", f"The drop is there: {sealed} bytes sealed")
        self.assertIn(drop_id, self.server.drops())
        got = korvel(["get", link], self.dir)
        self.assertEqual(got.returncode, 0, got.stdout)

    # ---- keys that do not fit
    def test_a_wrong_or_malformed_key_says_so(self):
        link = self.send_with_cli(b"secret.txt", b"not for you")
        page = link.split("#")[0]
        self.driver.get(page + "#not-a-key")
        self.text_of("presence", "malformed")
        self.assertFalse(self.by_id("receive").is_enabled())
        self.driver.get(page)
        self.text_of("presence", "no key")
        drop_id = page.rsplit("/", 1)[1]
        self.assertIn(drop_id, self.server.drops())

        wrong = "A" * 43 + "="
        status = self.receive_in_page(page + "#" + wrong)
        status = self.text_of("status", "gone")
        self.assertIn("The key does not open this drop.", status)
        self.assertNotIn(drop_id, self.server.drops())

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


if __name__ == "__main__":
    KORVEL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
