#!/usr/bin/env python3
"""A stand-in for the desktop automation tool quindesk, for tests.

Every run appends one JSON line to $FAKE_QUINDESK_LOG: its argv, the
QUINDESK_ variables it saw, and the mode of $QUINDESK_HOME. It answers from
the scenario in $FAKE_QUINDESK_SCENARIO, a JSON object:

  {"answers": {"<key>": <answer>}, "behaviour": {"<key>": "hang"|"junk"|"flood"|"empty"|"linger"|"linger_silent"}}

"linger" answers and exits, leaving a child that holds its standard output
and error for an hour (as a clipboard owner does); the child's pid and its
own are appended to lingering.pids beside the log. "linger_silent" does the
same without answering.

The key is the whole argv joined with spaces, then the command and its last
argument ("get --property=states"), then the command name. An answer may hold "png": [w, h,
shade] anywhere, replaced by a base64 PNG of that size and grey shade; under
an X display, "window_png": "<window name>" is replaced by a real capture of
that window (ImageMagick import). Without an answer: {"ok": true, "data": {}}.
"""
import base64
import json
import os
import stat
import struct
import subprocess
import sys
import time
import zlib


def png(width, height, shade):
    row = b"\x00" + bytes([shade, shade, shade, 255]) * width
    raw = row * height

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def window_png(name):
    out = subprocess.run(["import", "-window", name, "png:-"], capture_output=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def fill(value):
    if isinstance(value, dict):
        if "png" in value and isinstance(value["png"], list):
            w, h, shade = value["png"]
            return base64.b64encode(png(w, h, shade)).decode()
        if "window_png" in value:
            shot = window_png(value["window_png"])
            return base64.b64encode(shot).decode() if shot else ""
        return {k: fill(v) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v) for v in value]
    return value


def main():
    argv = sys.argv[1:]
    home = os.environ.get("QUINDESK_HOME", "")
    mode = None
    try:
        mode = stat.S_IMODE(os.stat(home).st_mode)
    except OSError:
        pass
    entry = {"argv": argv, "env": {k: v for k, v in os.environ.items() if k.startswith("QUINDESK_")}, "home_mode": mode}
    log = os.environ.get("FAKE_QUINDESK_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")
    scenario = {}
    path = os.environ.get("FAKE_QUINDESK_SCENARIO")
    if path:
        with open(path) as f:
            scenario = json.load(f)
    command = argv[0] if argv else ""
    keys = [" ".join(argv)]
    if len(argv) > 1:
        keys.append(command + " " + argv[-1])
    keys.append(command)
    behaviour = next((scenario.get("behaviour", {})[k] for k in keys if k in scenario.get("behaviour", {})), None)
    if behaviour == "hang":
        time.sleep(3600)
    if behaviour == "junk":
        print("starting up...")
    if behaviour == "flood":
        sys.stderr.write("x" * 1000)
        return
    if behaviour == "empty":
        return
    answers = scenario.get("answers", {})
    answer = next((answers[k] for k in keys if k in answers), {"ok": True, "data": {}})
    if behaviour != "linger_silent":
        print(json.dumps(fill(answer)), flush=True)
    if behaviour in ("linger", "linger_silent"):
        child = subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL)
        if log:
            with open(os.path.join(os.path.dirname(log), "lingering.pids"), "a") as f:
                f.write(f"{child.pid} {os.getpid()}\n")
    sys.exit(0 if answer.get("ok") else 1)


main()
