#!/usr/bin/env python3
"""Prints one line per file named on the command line: 1 when python's json
module takes the file as one well-formed JSON value under the daemon's
reader limits, 0 otherwise. The limits python does not apply itself: text
must be UTF-8, no NaN/Infinity, numbers within the double range, no lone
surrogate escapes, fewer than 128 levels of nesting."""
import json
import math
import sys

MAX_DEPTH = 128


def finite(text):
    v = float(text)
    if math.isinf(v):
        raise ValueError("number out of range")
    return v


def integer(text):
    # Integers too large for a double are out of range for the daemon too.
    finite(text)
    return int(text)


def refuse(name):
    raise ValueError(name)


def within_limits(value):
    stack = [(value, 1)]
    while stack:
        v, depth = stack.pop()
        if isinstance(v, (list, dict)):
            if depth >= MAX_DEPTH:
                return False
            items = v.values() if isinstance(v, dict) else v
            if isinstance(v, dict):
                for k in v:
                    k.encode("utf-8")  # raises on a lone surrogate
            stack.extend((x, depth + 1) for x in items)
        elif isinstance(v, str):
            v.encode("utf-8")
    return True


def well_formed(data):
    try:
        text = data.decode("utf-8")
        value = json.loads(text, parse_float=finite, parse_int=integer, parse_constant=refuse)
        return within_limits(value)
    except (ValueError, RecursionError, UnicodeError):
        return False


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        print(1 if well_formed(f.read()) else 0)
