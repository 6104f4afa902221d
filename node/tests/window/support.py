"""Drives zilvane-node-test in a real window (see window_session.sh).

The application is started with a test hook on a Unix socket: a request is
one JSON line, the answer one JSON line. `App.call(script)` calls the
bridge from inside the page, as the front end does.
"""
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

APP = os.environ["ZILVANE_NODE_TEST_BIN"]
DAEMON = os.environ["ZILVANE_DAEMON_BIN"]
ARTIFACTS = os.environ.get("ZILVANE_ARTIFACT_DIR", tempfile.gettempdir())
LIMIT = 60.0


# A script's expression for the JSON text of the bridge's answer `r`, as
# the page's bridge reads it: the text itself, or for a long reply the
# text read from the address the shell gave.
REPLY_TEXT = "(typeof r === 'string' ? r : await (await fetch(r.textAt)).text())"

# The script world of the shell's gate, and the calls it may have posted and
# not yet seen answered (kCallsPosted in common/bounds.hpp).
GATE_WORLD = "zilvane-gate"
CALLS_POSTED = 2 * 16 + 8

# A script in the page reaches the shell only as the page's bridge does:
# through the gate, the shell's script in a world of its own, by events on
# `document` (BRIDGE.md). This defines window.__gate.postMessage(text), which
# answers as the shell's handler does (the reply, or an Error of its text),
# with call ids of its own beside the bridge's. App.eval runs it first.
GATE = r"""
if (!window.__gate) {
  const waiting = new Map();
  let last = 0;
  document.addEventListener('zilvane-reply', (event) => {
    const d = event.detail;
    if (typeof d !== 'string') return;
    const colon = d.indexOf(':');
    const w = waiting.get(d.slice(0, colon));
    if (!w) return;
    waiting.delete(d.slice(0, colon));
    const kind = d.charAt(colon + 1), body = d.slice(colon + 2);
    if (kind === 's') w.resolve(body);
    else if (kind === 'o') w.resolve(JSON.parse(body));
    else w.reject(new Error(body));
  });
  window.__gate = {
    postMessage(text) {
      const id = 'test' + (++last);
      return new Promise((resolve, reject) => {
        waiting.set(id, {resolve, reject});
        const taken = !document.dispatchEvent(new CustomEvent('zilvane-call', {detail: id + ':' + text, cancelable: true}));
        if (!taken) { waiting.delete(id); reject(new Error('no gate took the call')); }
      });
    },
  };
}
"""


def wait_until(pred, limit=LIMIT, what="condition"):
    end = time.monotonic() + limit
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def record_opened_links(folder):
    """Makes a recorder the session's handler of https links (standing in
    for the browser); returns the file that collects the links it got."""
    seen = os.path.join(folder, "opened")
    record = os.path.join(folder, "record-url")
    with open(record, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{seen}"\n')
    os.chmod(record, 0o755)
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "record-url.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Record\nExec={record} %u\n"
                "MimeType=x-scheme-handler/https;\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=record-url.desktop\n")
    return seen


def opened_links(seen):
    """What the recorder from record_opened_links has written, once it has
    written a whole line (the file exists a moment before its text does)."""
    def whole():
        try:
            with open(seen) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return text if text.endswith("\n") else None
    return wait_until(whole, what="the link handler")


def processes_running(path):
    """Process ids whose executable is `path`."""
    found = []
    real = os.path.realpath(path)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe == real:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(")")[-1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            found.append(int(pid))
    return found


def png_pixel(path, x, y):
    """(red, green, blue) at (x, y) of an 8-bit RGB or RGBA PNG, as the
    snapshots are written."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    assert header[8] == 8 and header[9] in (2, 6) and header[12] == 0, "not an 8-bit RGB(A) PNG"
    bpp = 4 if header[9] == 6 else 3
    raw, stride, prev = zlib.decompress(idat), width * bpp, bytearray(width * bpp)
    for row in range(y + 1):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
    assert 0 <= x < width and 0 <= y < height
    return tuple(prev[x * bpp:x * bpp + 3])


class _TlsServer(http.server.ThreadingHTTPServer):
    """Takes connections as a real service does: a listen queue with room
    for a window's calls at once (the library's own of 5 dropped the rest,
    whose clients then waited seconds to be taken), and each TLS handshake
    made in its connection's own thread rather than in the one that accepts."""

    request_queue_size = 128

    def process_request_thread(self, request, client_address):
        try:
            request.do_handshake()
        except OSError:
            self.shutdown_request(request)
            return
        super().process_request_thread(request, client_address)


class HttpsServer:
    """A threaded server on 127.0.0.1 over TLS, its certificate from a CA
    made for the test (`ca`: what a client is told to trust)."""

    def __init__(self, folder, handler):
        pki = os.path.join(folder, "pki")
        os.makedirs(pki)

        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=pki, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
                "-keyout", "ca.key", "-out", "ca.pem")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", "server.key", "-out", "server.csr")
        with open(os.path.join(pki, "ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", "ext", "-out", "server.pem")
        self.ca = os.path.join(pki, "ca.pem")
        self.server = _TlsServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True, do_handshake_on_connect=False)
        self.origin = f"https://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class App:
    """One running application with its test hook."""

    def __init__(self, workdir, args=(), env=None, program=APP):
        self.workdir = workdir
        self.hook_path = os.path.join(workdir, f"hook-{time.monotonic_ns()}.sock")
        self.env = dict(os.environ)
        self.env["ZILVANE_TEST_HOOK"] = self.hook_path
        self.env.setdefault("ZILVANE_TEST_SERVICE_ORIGIN", "https://service.test")
        if env:
            self.env.update(env)
        self.log = open(os.path.join(workdir, "app.log"), "ab")
        self.proc = subprocess.Popen([program, *args], env=self.env, stdout=self.log, stderr=self.log)
        wait_until(lambda: os.path.exists(self.hook_path) or self.proc.poll() is not None, what="the test hook")
        if self.proc.poll() is not None:
            raise AssertionError(f"the application ended with {self.proc.returncode}: {self.log_text()}")
        self.wait_loaded()

    def log_text(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def hook(self, request):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(LIMIT)
            s.connect(self.hook_path)
            s.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    raise AssertionError(f"the test hook gave no answer to {request.get('op')!r} within {LIMIT} s: "
                                         f"{json.dumps(request)[-300:]}") from None
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    def eval(self, script, world=None):
        """Runs `script` as the body of an async function in the page (with
        window.__gate defined), or in the script world `world`."""
        request = {"op": "eval", "script": GATE + script} if world is None else \
            {"op": "eval", "script": script, "world": world}
        reply = self.hook(request)
        if "error" in reply:
            raise AssertionError(f"script failed: {reply['error']}")
        return reply["value"]

    def call(self, cmd, args=None):
        """A bridge call from the page: {"ok": value} or {"error": text}. The
        reply's JSON text is read as the page's bridge reads it."""
        return self.eval(
            "try { const r = await window.__gate.postMessage("
            f"{json.dumps(json.dumps({'cmd': cmd, 'args': args or {}}))}); return {{ok: JSON.parse({REPLY_TEXT})}}; }} "
            "catch (e) { return {error: String(e && e.message !== undefined ? e.message : e)}; }"
        )

    def window(self):
        return self.hook({"op": "window"})

    def events(self):
        return self.hook({"op": "events"})["events"]

    def wait_loaded(self):
        def loaded():
            try:
                return self.eval("return document.readyState === 'complete' && "
                                 "!!document.getElementById('root') && "
                                 "document.getElementById('root').childElementCount > 0")
            except ConnectionRefusedError:
                return False  # the hook's socket file is there a moment before it listens

        wait_until(loaded, what="the page")

    def snapshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        self.hook({"op": "snapshot", "path": path})
        return path

    def terminate(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(LIMIT)

    def close(self):
        # Ended as the session would end it, so its web processes go too.
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(LIMIT)
        self.log.close()


class AppTest(unittest.TestCase):
    """A fresh folder per test; apps started through start() are ended."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="zilvane-window-")
        self.apps = []
        self.config_dir = os.path.join(os.environ["XDG_CONFIG_HOME"], "network.zilvane.node")

    def tearDown(self):
        for app in self.apps:
            app.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def start(self, *args, **kwargs):
        app = App(self.workdir, *args, **kwargs)
        self.apps.append(app)
        return app
