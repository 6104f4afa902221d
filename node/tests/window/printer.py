"""An installation of the application whose side daemon is a stand-in that
prints what it is told: so many lines of so many bytes, at a rate, and
then ends. What it prints is read from print.json beside it at each start.
"""
import json
import os
import shutil

from support import APP

PRINTER = r'''#!/usr/bin/python3
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "print.json")) as f:
    o = json.load(f)
lines, size, rate = o["lines"], o["size"], o.get("rate", 0)
fill = bytes([o.get("byte", 0x78)])
out = sys.stdout.buffer
# With a pipe of credits, a line for each byte read from it.
credits = open(o["credits"], "rb", buffering=0) if o.get("credits") else None
start = time.monotonic()
for i in range(lines):
    if credits is not None:
        out.flush()
        if not credits.read(1):
            break
    head = b"%d " % i
    out.write(head + fill * max(0, size - len(head) - 1) + b"\n")
    if rate:
        out.flush()
        ahead = start + (i + 1) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
out.flush()
time.sleep(o.get("linger", 0))
'''


def printing_app(folder, program=APP):
    """The application in `folder`, with the printer as its side daemon; its path."""
    os.makedirs(os.path.join(folder, "binaries"), exist_ok=True)
    target = os.path.join(folder, os.path.basename(program))
    try:
        os.link(program, target)
    except OSError:
        shutil.copy2(program, target)
    side = os.path.join(folder, "binaries", "zilvane-daemon")
    with open(side, "w") as f:
        f.write(PRINTER)
    os.chmod(side, 0o755)
    return target


def set_printing(folder, lines, size, rate=0, byte=0x78, linger=0, credits=None):
    """What the printer prints at its next start: `lines` lines of `size`
    bytes (the line feed included) of `byte`, `rate` a second (0: at once),
    then it waits `linger` seconds and ends. With `credits`, the path of a
    named pipe, it prints a line only for each byte it reads from it."""
    with open(os.path.join(folder, "binaries", "print.json"), "w") as f:
        json.dump({"lines": lines, "size": size, "rate": rate, "byte": byte, "linger": linger,
                   "credits": credits}, f)
