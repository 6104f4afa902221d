"""The time from exec to a settled sign-in form, started three ways:

  launcher      the installed launcher (bin/zilvane-node), which sets
                WebKit's allocator switch (Malloc=1) before the program
                loads WebKit, so the program starts once;
  self-restart  the program file itself without the switch, which starts
                itself again with it set, loading WebKit a second time
                (how every start went before the launcher);
  preset        the program file itself with Malloc=1 already set: the
                start without the restart, the launcher's target.

Runs the test build of the application (it carries the test hook the
measurement polls; its start is the application's) under the window rig
(private X server, session bus and keyring; the stand-in service), laid out
as installed: <tmp>/bin/zilvane-node is the launcher, <tmp>/lib/zilvane-node/
zilvane-node the program. Call it through startup.sh. The ways take
turns, N runs each; the first run of each is a warm-up and not counted.

The form is settled when the page is on /login, its document and fonts
are loaded and the sign-in buttons are there. Beside the time it prints
the UI process's CPU time by then (kept across its exec), which a busy
machine disturbs less than the time.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "window"))

from rig import Backend  # noqa: E402

PROGRAM = os.environ["ZILVANE_NODE_TEST_BIN"]
TICKS = os.sysconf("SC_CLK_TCK")
LAUNCHER = os.environ["ZILVANE_NODE_LAUNCHER"]

SETTLED = ("return location.pathname === '/login' && document.readyState === 'complete' && "
           "document.fonts.status === 'loaded' && "
           "[...document.querySelectorAll('button')].some((b) => b.innerText.includes('Continue with Google'))")


def lay_out(work):
    root = os.path.join(work, "usr")
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "lib", "zilvane-node"))
    shutil.copy(LAUNCHER, os.path.join(root, "bin", "zilvane-node"))
    os.symlink(PROGRAM, os.path.join(root, "lib", "zilvane-node", "zilvane-node"))
    return os.path.join(root, "bin", "zilvane-node")


def ask(hook, script):
    """Runs `script` in the page through the test hook: its value."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(60)
        s.connect(hook)
        s.sendall((json.dumps({"op": "eval", "script": script}) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data).get("value")


def descendants(pid):
    """The processes started below `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, parent in parents.items() if parent == p]
        found += kids
        todo += kids
    return found


def cpu_seconds(pid):
    """User and system time of the process so far (across its execs)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def one_start(work, program, env):
    """Seconds from exec to the settled sign-in form, and the UI process's
    CPU seconds by then."""
    hook = os.path.join(work, f"hook-{time.monotonic_ns()}.sock")
    full = dict(env, ZILVANE_TEST_HOOK=hook)
    with open(os.path.join(work, "app.log"), "ab") as log:
        start = time.monotonic()
        proc = subprocess.Popen([program], env=full, stdout=log, stderr=log)

    def settled():
        if proc.poll() is not None:
            raise AssertionError(f"the application ended with {proc.returncode}")
        if not os.path.exists(hook):
            return False
        try:
            return ask(hook, SETTLED) is True
        except (ConnectionRefusedError, FileNotFoundError):
            return False

    try:
        while not settled():
            if time.monotonic() - start > 60:
                raise AssertionError("no sign-in form within 60 s")
            time.sleep(0.005)
        return time.monotonic() - start, cpu_seconds(proc.pid)
    finally:
        # The next start begins once this one's processes are all gone.
        helpers = descendants(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        end = time.monotonic() + 60
        while any(os.path.exists(f"/proc/{p}") for p in helpers) and time.monotonic() < end:
            time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", "--runs", type=int, default=10, help="counted runs of each way (default 10)")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zilvane-startup-")
    backend = Backend(work)
    try:
        env = {k: v for k, v in os.environ.items() if k != "Malloc"}
        env.update({"ZILVANE_TEST_SERVICE_ORIGIN": backend.origin, "CURL_CA_BUNDLE": backend.ca,
                    "LANG": "en_US.UTF-8"})
        ways = {"launcher": (lay_out(work), env), "self-restart": (PROGRAM, env),
                "preset": (PROGRAM, dict(env, Malloc="1"))}
        times = {name: [] for name in ways}
        cpu = {name: [] for name in ways}
        for run in range(options.runs + 1):
            for name, (program, program_env) in ways.items():
                seconds, used = one_start(work, program, program_env)
                if run > 0:
                    times[name].append(seconds)
                    cpu[name].append(used)
                print(f"run {run:2d} {name:12s} {seconds:.3f} s  (UI process CPU {used:.2f} s)"
                      f"{'  warm-up' if run == 0 else ''}", flush=True)
        print()
        for name, values in times.items():
            print(f"{name:12s} median {statistics.median(values):.3f} s  "
                  f"min {min(values):.3f} s  max {max(values):.3f} s  "
                  f"UI process CPU median {statistics.median(cpu[name]):.2f} s  ({len(values)} runs)")
        median = {name: statistics.median(values) for name, values in times.items()}
        print(f"the launcher saves {median['self-restart'] - median['launcher']:.3f} s at the median; "
              f"it is {median['launcher'] - median['preset']:+.3f} s from the start with the switch preset")
    finally:
        backend.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
