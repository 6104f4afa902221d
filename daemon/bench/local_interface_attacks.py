#!/usr/bin/env python3
"""Hostile load on the daemon's local interface, at full size.

Starts the daemon binary (stub mode: no backend, no dongle) on a free
loopback port and measures, in turn:

  idle        threads and resident memory of the idle daemon
  throughput  "/status" requests per second with wrk (16 connections)
  paced       "/status" latency at a steady 1,000 requests/s
  flood       3 GB of 4-KiB header lines offered on 8 connections (each
              reconnecting when cut off): peak resident memory, and how close
              it comes back to idle
  slow        500 slow-header and 500 idle connections (each reconnecting
              when closed) while a well-behaved client polls "/status"
  storm       10,000 connections opened at once: the daemon survives, and
              "/status" answers again soon after they close
  crowd       another user (uid 65534) holds every connection it can (2,200
              idle ones, each reconnecting when closed) and floods POSTs,
              while the owner polls "/status" and changes a switch: the
              owner's p99 and its writes (needs root; skipped otherwise)
  storms      the crowd in open loop: 8 processes of another user (uid
              65534) storm the port in turn, each without waiting for
              anything: connect, GET and close; connect, GET and reset;
              non-blocking connects never read. The owner asks for
              "/status" on a fixed schedule (50 a second, each on a new
              connection), its latency counted from the planned time, so
              a stall counts for every request it holds up; with each
              storm's listen overflows (the kernel's drops of SYNs for a
              full accept queue) and the daemon's CPU in cores (needs root)
  ports       another user (uid 65534) floods "/serial/ports" on kept-alive
              connections while the owner asks for it 50 times a second:
              the owner's p99, on 32 connections of one process with one
              request in flight on each, then on 4 processes of 128
              connections with 4 requests in flight on each (needs root)
  held        another user (uid 65534) connects as often as it can, up to
              the whole range of local ports, and never closes; meanwhile
              the owner asks for "/status" 20 times: its sockets left
              holding a local port toward the daemon, and the owner's
              answers (needs root)
  storms-text the storms with netlink sockets refused to the daemon (a
              seccomp filter, as a service unit's RestrictAddressFamilies=
              sets one), so that it reads its callers from the text tables
              in /proc/net/tcp: the owner's p99 within 250 ms (needs root)
  crowd-text  the crowd with netlink sockets refused to the daemon, so that
              each of the stranger's POSTs costs a read of the text tables
              unless the daemon knows its caller from the connection's
              accept; then with 200 idle connections and 8 threads of the
              stranger sending one POST after another on kept-alive
              connections (needs root)

    daemon/bench/local_interface_attacks.py [build-dir] [--only NAME ...]

Run it against the release build (build/default). Needs wrk and python3;
not part of CI.
"""
import argparse
import asyncio
import ctypes
import multiprocessing as mp
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_mib(pid):
    return proc_status(pid, "VmRSS") / 1024


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


def request(port, path="/status", timeout=5.0):
    """One GET on a fresh connection; the latency in ms, or None."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200"):
            return None
    except OSError:
        return None
    return (time.perf_counter() - start) * 1000


def refuse_netlink():
    """Refuses AF_NETLINK sockets to this process and its children, with a
    seccomp filter like a service unit's RestrictAddressFamilies= (x86-64
    and arm64; elsewhere nothing is refused and this raises)."""
    arch = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}[os.uname().machine]
    nr_socket = {"x86_64": 41, "aarch64": 198}[os.uname().machine]
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    allow, refuse = 0x7FFF0000, 0x00050000 | 97  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | EAFNOSUPPORT
    code = [(ld, 0, 0, 4), (jeq, 1, 0, arch), (ret, 0, 0, allow), (ld, 0, 0, 0), (jeq, 0, 3, nr_socket),
            (ld, 0, 0, 16), (jeq, 0, 1, 16), (ret, 0, 0, refuse), (ret, 0, 0, allow)]
    program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in code))
    fprog = struct.pack("HxxxxxxP", len(code), ctypes.addressof(program))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0:  # NO_NEW_PRIVS; SECCOMP
        raise OSError(ctypes.get_errno(), "no seccomp filter")


class Daemon:
    def __init__(self, build, without_netlink=False):
        self.binary = os.path.join(build, "daemon", "zilvane-daemon")
        self.work = tempfile.mkdtemp(prefix="zilvane-attacks-")
        self.port = free_port()
        with open(os.path.join(self.work, "config.toml"), "w") as f:
            f.write(f"""[api]
url = "https://127.0.0.1:9"
key = "YOUR_API_KEY_HERE"

[node]
id = "node-bench"
hardware_type = "tier1_rtlsdr"
label = "Bench"

[node.location]
latitude = 0.0
longitude = 0.0
altitude_m = 0.0

[daemon]
heartbeat_interval_secs = 15
submit_interval_secs = 30
status_bind = "127.0.0.1:{self.port}"

[sdr]
sample_rate = 2048000
center_frequency = 100000000
gain = -1
""")
        env = dict(os.environ, NO_COLOR="1", ProgramData=os.path.join(self.work, "programdata"))
        self.log = open(os.path.join(self.work, "daemon.log"), "w")
        self.proc = subprocess.Popen([self.binary, "--config", os.path.join(self.work, "config.toml")],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=refuse_netlink if without_netlink else None)
        for _ in range(100):
            if request(self.port, timeout=1) is not None:
                return
            time.sleep(0.1)
        raise RuntimeError("the daemon did not answer")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


def report(name, value, target, ok):
    if isinstance(value, bool):
        value = "yes" if value else "no"
    print(f"  {name:<52} {value:>16}   target {target:<18} {'ok' if ok else 'MISSED'}")
    return ok


# ---- scenarios -------------------------------------------------------------


def idle(d):
    time.sleep(5)
    threads = proc_status(d.pid, "Threads")
    rss = rss_mib(d.pid)
    ok = report("idle threads", threads, "< 10", threads < 10)
    return report("idle resident memory (MiB)", f"{rss:.1f}", "<= 12", rss <= 12) and ok


def throughput(d):
    if shutil.which("wrk") is None:
        print("  wrk not installed: skipped")
        return True
    out = subprocess.run(["wrk", "-t2", "-c16", "-d10s", "--latency", f"http://127.0.0.1:{d.port}/status"],
                         capture_output=True, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    report("wrk, 16 connections: p99", p99, "", True)
    return report("wrk, 16 connections: requests/s", f"{rate:.0f}", ">= 40000", rate >= 40000)


def paced(d, rate=1000, secs=10):
    """Keep-alive requests at a fixed rate; latency from the planned send time."""
    samples = []
    s = socket.create_connection(("127.0.0.1", d.port))
    req = f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{d.port}\r\n\r\n".encode()
    start = time.perf_counter()
    n = 0
    buf = b""
    while n < rate * secs:
        planned = start + n / rate
        now = time.perf_counter()
        if now < planned:
            time.sleep(planned - now)
        try:
            s.sendall(req)
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    length = int(re.search(rb"Content-Length: (\d+)", buf[:end]).group(1))
                    if len(buf) >= end + 4 + length:
                        buf = buf[end + 4 + length:]
                        break
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed")
                buf += chunk
        except OSError:
            # The server closes a connection kept idle too long; not at this
            # rate, but take a new one if it happens.
            s = socket.create_connection(("127.0.0.1", d.port))
            buf = b""
            continue
        samples.append((time.perf_counter() - planned) * 1000)
        n += 1
    s.close()
    p99 = percentile(samples, 99)
    report("1,000 requests/s: median (ms)", f"{statistics.median(samples):.2f}", "", True)
    return report("1,000 requests/s: p99 (ms)", f"{p99:.2f}", "< 2", p99 < 2)


def _flood_worker(port, budget, sent_total):
    line = b"X-Flood: " + b"a" * 4085 + b"\r\n"
    chunk = line * 64  # 256 KiB
    sent = 0
    while sent < budget:
        try:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.settimeout(10)
                s.sendall(f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
                while sent < budget:
                    sent += s.send(chunk)
        except OSError:
            pass
    with sent_total.get_lock():
        sent_total.value += sent


def flood(d, total=3 * 1024**3, conns=8):
    before = rss_mib(d.pid)
    sent = mp.Value("d", 0.0)
    workers = [mp.Process(target=_flood_worker, args=(d.port, total // conns, sent)) for _ in range(conns)]
    t0 = time.time()
    for w in workers:
        w.start()
    peak = before
    while any(w.is_alive() for w in workers):
        peak = max(peak, rss_mib(d.pid))
        time.sleep(0.01)
    secs = time.time() - t0
    time.sleep(2)
    after = rss_mib(d.pid)
    report(f"header flood: {sent.value / 1024**3:.1f} GiB offered in {secs:.0f} s", "", "", True)
    ok = report("header flood: peak resident memory (MiB)", f"{peak:.1f}", "< 64", peak < 64)
    ok = report("header flood: after - before (MiB)", f"{after - before:+.1f}", "within 5", abs(after - before) <= 5) and ok
    answering = d.alive() and request(d.port) is not None
    return report("header flood: daemon alive and answering", answering, "yes", answering) and ok


async def _slow_clients(port, n_slow, n_idle, secs):
    end = time.time() + secs

    async def slow():
        while time.time() < end:
            try:
                _, w = await asyncio.open_connection("127.0.0.1", port)
                w.write(b"GET /status HTTP/1.1\r\n")
                i = 0
                while time.time() < end:
                    await asyncio.sleep(1)
                    w.write(f"X-Slow-{i}: 1\r\n".encode())
                    await w.drain()
                    i += 1
                w.close()
            except OSError:
                await asyncio.sleep(0.05)

    async def idle():
        while time.time() < end:
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                await asyncio.wait_for(r.read(1), timeout=max(0.1, end - time.time()))
                w.close()
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.05)

    await asyncio.gather(*([slow() for _ in range(n_slow)] + [idle() for _ in range(n_idle)]))


def _run_slow_clients(port, n_slow, n_idle, secs):
    asyncio.run(_slow_clients(port, n_slow, n_idle, secs))


def slow(d, n_slow=500, n_idle=500, secs=20):
    attackers = mp.Process(target=_run_slow_clients, args=(d.port, n_slow, n_idle, secs))
    attackers.start()
    time.sleep(3)  # every attacker connected
    samples, failures = [], 0
    end = time.time() + secs - 5
    while time.time() < end:
        ms = request(d.port, timeout=5)
        if ms is None:
            failures += 1
        else:
            samples.append(ms)
        time.sleep(0.01)
    attackers.join()
    p99 = percentile(samples, 99) if samples else float("inf")
    report(f"{n_slow} slow + {n_idle} idle: polls answered", f"{len(samples)}/{len(samples) + failures}", "all",
           failures == 0)
    return report(f"{n_slow} slow + {n_idle} idle: \"/status\" p99 (ms)", f"{p99:.2f}", "< 20",
                  p99 < 20 and failures == 0)


def storm(d, n=10000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 100), hard))
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", d.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            break
        socks.append(s)
    time.sleep(2)
    for s in socks:
        s.close()
    closed = time.perf_counter()
    answered = None
    while time.perf_counter() - closed < 10:
        if request(d.port, timeout=1) is not None:
            answered = time.perf_counter() - closed
            break
        time.sleep(0.01)
    ok = report(f"{len(socks)} connections at once: daemon alive", d.alive(), "yes", d.alive())
    return report("  \"/status\" answers again after they close (s)", "never" if answered is None else f"{answered:.3f}",
                  "< 1", answered is not None and answered < 1) and ok


def _crowd_as_stranger(port, uid, n_idle, n_posters, secs, ready, keep_alive=False, posted=None):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
    end = time.time() + secs
    body = b'{"enabled":false}'
    post = (f"POST /network-support HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body

    def poster():
        while time.time() < end:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    if not keep_alive:
                        s.sendall(post)
                        while s.recv(65536):
                            pass
                        continue
                    # One change after another on the same connection, each
                    # refused (403) once its caller is known: without a body,
                    # which would end the connection with its refusal.
                    data = b""
                    bare = f"POST /network-support HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
                    while time.time() < end:
                        s.sendall(bare)
                        while b"\r\n\r\n" not in data:
                            chunk = s.recv(65536)
                            if not chunk:
                                raise OSError("closed")
                            data += chunk
                        head, data = data.split(b"\r\n\r\n", 1)
                        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                        while len(data) < length:
                            chunk = s.recv(65536)
                            if not chunk:
                                raise OSError("closed")
                            data += chunk
                        data = data[length:]
                        with posted.get_lock():
                            posted.value += 1
            except (OSError, AttributeError):
                time.sleep(0.001)

    import threading
    threads = [threading.Thread(target=poster) for _ in range(n_posters)]

    async def holder():
        while time.time() < end:
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                await asyncio.wait_for(r.read(1), timeout=max(0.1, end - time.time()))
                w.close()
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.01)

    async def run():
        tasks = [asyncio.ensure_future(holder()) for _ in range(n_idle)]
        await asyncio.sleep(2)
        ready.set()
        for t in threads:
            t.start()
        await asyncio.gather(*tasks)

    asyncio.run(run())
    for t in threads:
        t.join()


def _post(port, body, timeout=5.0):
    """One POST /network-support on a fresh connection: (status, ms), status 0 when none came."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall((f"POST /network-support HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                       f"Connection: close\r\n\r\n{body}").encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError):
        status = 0
    return status, (time.perf_counter() - start) * 1000


def crowd(d, n_idle=2200, n_posters=4, secs=25, name="crowd", keep_alive=False):
    if os.geteuid() != 0:
        report(f"{name}: needs root, to act as another user", "skipped", "", True)
        return True
    ready = mp.Event()
    posted = mp.Value("q", 0)
    stranger = mp.Process(target=_crowd_as_stranger,
                          args=(d.port, 65534, n_idle, n_posters, secs, ready, keep_alive, posted))
    stranger.start()
    ready.wait(10)
    time.sleep(1)
    samples, failures, writes, writes_ok = [], 0, 0, 0
    end = time.time() + secs - 6
    n = 0
    while time.time() < end:
        ms = request(d.port, timeout=5)
        if ms is None:
            failures += 1
        else:
            samples.append(ms)
        n += 1
        if n % 20 == 0:
            status, _ = _post(d.port, '{"enabled":%s}' % ("true" if (n // 20) % 2 else "false"))
            writes += 1
            writes_ok += status == 200
        time.sleep(0.01)
    stranger.join()
    p99 = percentile(samples, 99) if samples else float("inf")
    p50 = percentile(samples, 50) if samples else float("inf")
    if keep_alive:
        report(f"{name}: the stranger's changes refused", posted.value, "", True)
    ok = report(f"{name}: owner's polls answered", f"{len(samples)}/{len(samples) + failures}", "all", failures == 0)
    report(f"{name}: owner's \"/status\" p50 (ms)", f"{p50:.2f}", "", True)
    ok = report(f"{name}: owner's \"/status\" p99 (ms)", f"{p99:.2f}", "<= 50", p99 <= 50) and ok
    return report(f"{name}: owner's writes answered 200", f"{writes_ok}/{writes}", "all",
                  writes > 0 and writes_ok == writes) and ok


def _storm_as_stranger(port, uid, kind, secs, counts):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
    get = f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    linger = (1).to_bytes(4, "little") + (0).to_bytes(4, "little")
    held = []
    n = 0
    end = time.time() + secs
    while time.time() < end:
        for _ in range(100):
            s = socket.socket()
            try:
                if kind == "unread":
                    s.setblocking(False)
                    try:
                        s.connect(("127.0.0.1", port))
                    except BlockingIOError:
                        pass
                    held.append(s)
                    if len(held) > 1000:
                        held.pop(0).close()
                    n += 1
                    continue
                s.connect(("127.0.0.1", port))
                s.send(get)
                if kind == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                n += 1
            except OSError:
                pass
            if kind != "unread":
                s.close()
    for s in held:
        s.close()
    with counts.get_lock():
        counts.value += n


def _open_loop_status(port, rate, secs):
    """GET "/status" on a new connection every 1/rate s, whatever the earlier
    ones do: each latency from its planned time (5 s when none came)."""
    from concurrent.futures import ThreadPoolExecutor
    samples = []
    failures = 0
    start = time.perf_counter() + 0.05
    with ThreadPoolExecutor(max_workers=256) as pool:
        futures = []
        for i in range(int(rate * secs)):
            planned = start + i / rate
            now = time.perf_counter()
            if now < planned:
                time.sleep(planned - now)

            def one(planned=planned):
                ms = request(port, timeout=5)
                return None if ms is None else (time.perf_counter() - planned) * 1000
            futures.append(pool.submit(one))
        for f in futures:
            ms = f.result()
            if ms is None:
                failures += 1
                samples.append(5000.0)
            else:
                samples.append(ms)
    return samples, failures


def _listen_drops():
    """The kernel's ListenOverflows and ListenDrops counters (this network
    namespace): SYNs and handshakes it dropped for a full accept queue."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for head, values in zip(lines[::2], lines[1::2]):
        if head.startswith("TcpExt:"):
            row = dict(zip(head.split()[1:], map(int, values.split()[1:])))
            return row.get("ListenOverflows", 0), row.get("ListenDrops", 0)
    return 0, 0


def _cpu_secs(pid):
    """User and system CPU seconds the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def storms(d, n_procs=8, secs=15, rate=50, target_ms=100, name="storms"):
    if os.geteuid() != 0:
        report(f"{name}: needs root, to act as another user", "skipped", "", True)
        return True
    ok = True
    for kind, what in (("close", "connect, GET, close"), ("reset", "connect, GET, reset"),
                       ("unread", "non-blocking connects never read")):
        counts = mp.Value("d", 0.0)
        procs = [mp.Process(target=_storm_as_stranger, args=(d.port, 65534, kind, secs + 2, counts))
                 for _ in range(n_procs)]
        for p in procs:
            p.start()
        time.sleep(1)
        overflows, drops = _listen_drops()
        cpu, wall = _cpu_secs(d.pid), time.perf_counter()
        samples, failures = _open_loop_status(d.port, rate, secs)
        cpu, wall = _cpu_secs(d.pid) - cpu, time.perf_counter() - wall
        overflows, drops = (a - b for a, b in zip(_listen_drops(), (overflows, drops)))
        for p in procs:
            p.join()
        report(f"storm, {what}: the stranger's connects", f"{counts.value:.0f}", "", True)
        report(f"storm, {what}: listen overflows / drops", f"{overflows} / {drops}", "", True)
        report(f"storm, {what}: daemon's CPU (cores)", f"{cpu / wall:.2f}", "", True)
        report(f"storm, {what}: owner's \"/status\" p50 (ms)", f"{percentile(samples, 50):.2f}", "", True)
        ok = report(f"storm, {what}: owner's \"/status\" answered", f"{len(samples) - failures}/{len(samples)}",
                    "all", failures == 0) and ok
        p99 = percentile(samples, 99)
        ok = report(f"storm, {what}: owner's \"/status\" p99 (ms)", f"{p99:.2f}", f"<= {target_ms}",
                    p99 <= target_ms) and ok
        ok = report(f"storm, {what}: daemon alive", d.alive(), "yes", d.alive()) and ok
        time.sleep(6)  # the held connections time out before the next storm
    return ok


def _keep_alive_flood(port, uid, path, conns, in_flight, secs):
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
    req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    end = time.time() + secs

    async def one():
        while time.time() < end:
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                while time.time() < end:
                    w.write(req * in_flight)  # pipelined
                    for _ in range(in_flight):
                        head = await r.readuntil(b"\r\n\r\n")
                        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                        await r.readexactly(length)
                w.close()
            except (OSError, asyncio.IncompleteReadError, AttributeError):
                await asyncio.sleep(0.01)

    async def run():
        await asyncio.gather(*[one() for _ in range(conns)])

    asyncio.run(run())


def ports(d, secs=15, rate=50):
    if os.geteuid() != 0:
        report("ports: needs root, to act as another user", "skipped", "", True)
        return True
    ok = True
    for procs, conns, in_flight in ((1, 32, 1), (4, 128, 4)):
        what = f"{procs} x {conns} connections, {in_flight} in flight"
        flood = [mp.Process(target=_keep_alive_flood,
                            args=(d.port, 65534, "/serial/ports", conns, in_flight, secs + 2)) for _ in range(procs)]
        for p in flood:
            p.start()
        time.sleep(1)
        samples = []
        failures = 0
        start = time.perf_counter()
        for i in range(int(rate * secs)):
            planned = start + i / rate
            now = time.perf_counter()
            if now < planned:
                time.sleep(planned - now)
            ms = request(d.port, "/serial/ports")
            if ms is None:
                failures += 1
            else:
                samples.append(ms)
        for p in flood:
            p.join()
        p99 = percentile(samples, 99) if samples else float("inf")
        report(f"ports, {what}: owner's p50 (ms)", f"{percentile(samples, 50):.2f}", "", True)
        ok = report(f"ports, {what}: owner's answered", f"{len(samples)}/{len(samples) + failures}", "all",
                    failures == 0) and ok
        ok = report(f"ports, {what}: owner's p99 (ms)", f"{p99:.2f}", "<= 50", p99 <= 50) and ok
        time.sleep(6)  # the flood's connections time out before the next one
    return ok


def _hold_as_stranger(port, uid, n, secs, ready, release, counts):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)
    held, no_port = [], 0
    end = time.time() + secs
    while len(held) + no_port < n and time.time() < end:
        try:
            s = socket.socket()
        except OSError:
            break  # out of descriptors
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            # "Cannot assign requested address": every local port toward
            # the daemon is taken
            s.close()
            no_port += 1
            time.sleep(0.001)
            continue
        held.append(s)
    with counts.get_lock():
        counts[0] += len(held)
        counts[1] += no_port
    ready.release()
    release.wait(120)
    for s in held:
        s.close()


def _sockets_toward(port, state):
    """Connections in this network namespace whose far end is `port` on
    loopback, in the TCP `state` (hex, as /proc/net/tcp writes it)."""
    n = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[3] == state:
                        n += 1
        except OSError:
            pass
    return n


def held(d, n_procs=4, per_proc=10000, secs=20, polls=20):
    if os.geteuid() != 0:
        report("held: needs root, to act as another user", "skipped", "", True)
        return True
    ready, release = mp.Semaphore(0), mp.Event()
    counts = mp.Array("l", 2)
    procs = [mp.Process(target=_hold_as_stranger, args=(d.port, 65534, per_proc, secs, ready, release, counts))
             for _ in range(n_procs)]
    for p in procs:
        p.start()
    for _ in procs:
        ready.acquire(timeout=secs + 30)
    time.sleep(2)  # the daemon has taken and refused what waited
    close_wait = _sockets_toward(d.port, "08")
    answered = sum(request(d.port, timeout=5) is not None for _ in range(polls))
    release.set()
    for p in procs:
        p.join()
    report("held: the stranger's connections held", counts[0], "", True)
    report("held: its connects without a local port", counts[1], "", True)
    ok = report("held: its sockets left in CLOSE-WAIT", close_wait, "< 1,000", close_wait < 1000)
    ok = report("held: owner's \"/status\" answered", f"{answered}/{polls}", "all", answered == polls) and ok
    return report("held: daemon alive", d.alive(), "yes", d.alive()) and ok


def crowd_text(d):
    if "/proc/net/tcp instead" not in open(d.log.name).read():
        return report("crowd-text: the daemon reads its callers from the text tables", "no", "yes", False)
    ok = crowd(d, name="crowd-text")
    time.sleep(6)  # the held connections time out before the next crowd
    return crowd(d, n_idle=200, n_posters=8, name="crowd-text, changes kept alive", keep_alive=True) and ok


def storms_text(d):
    if "/proc/net/tcp instead" not in open(d.log.name).read():
        return report("storms-text: the daemon reads its callers from the text tables", "no", "yes", False)
    return storms(d, target_ms=250, name="storms-text")


SCENARIOS = {"idle": idle, "throughput": throughput, "paced": paced, "flood": flood, "slow": slow, "storm": storm,
             "crowd": crowd, "storms": storms, "ports": ports, "held": held, "storms-text": storms_text,
             "crowd-text": crowd_text}
# Run with netlink sockets refused to the daemon.
WITHOUT_NETLINK = {"storms-text", "crowd-text"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--only", nargs="*", choices=list(SCENARIOS), default=list(SCENARIOS))
    args = ap.parse_args()
    results = {}
    for name in args.only:
        # A fresh daemon per scenario, so that one attack's after-effects do
        # not count against the next.
        d = Daemon(args.build, without_netlink=name in WITHOUT_NETLINK)
        print(f"== {name}")
        try:
            results[name] = SCENARIOS[name](d)
        finally:
            d.close()
    missed = [n for n, ok in results.items() if not ok]
    print("all targets met" if not missed else f"missed: {', '.join(missed)}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
