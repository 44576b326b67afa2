#!/usr/bin/python3
"""A scripted `codex-voice-host` for the host-media tests: 4-byte big-endian
length frames of JSON on standard input and output, one reply per request.

It is started with the host's closed environment, so it reads its script
from `fake-host.json` beside itself (absent: every request gets its usual
reply): "buildCommit" (the text `--build-commit` prints), "buildStatus" (its
exit status), and "replies", a map from a request type to the reply to send
instead: an object, "silent" (no reply, the host keeps reading), "exit" (the
host exits), or {"rawLength": N} (a header announcing N bytes and no body).
Each request is appended as one JSON line to `requests.log` beside it, and
the host's pid is written to `host.pid` when it starts on pipes."""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OFFER = "v=0\r\no=- 1717 2 IN IP4 127.0.0.1\r\ns=fake voice host offer\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
USUAL = {
    "hello": {"type": "ready"},
    "initializeRuntime": {"type": "runtimeReady"},
    "startTransport": {"type": "offer", "sdp": OFFER},
    "applyAnswer": {"type": "transportReady"},
    "openDevices": {"type": "devicesOpened"},
    "inspectAudio": {"type": "audioState", "state": {"microphonePeak": 1200, "speakerPeak": 3400}},
    "setAudioControls": {"type": "audioControlsApplied"},
}


def script():
    try:
        with open(os.path.join(HERE, "fake-host.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    sys.stdout.buffer.write(struct.pack(">I", len(body)) + body)
    sys.stdout.buffer.flush()


def main():
    plan = script()
    if sys.argv[1:] == ["--build-commit"]:
        sys.stdout.write(plan.get("buildCommit", "4b348ddad21e912e007ed99e5b698e4526bac1b3\n"))
        sys.stdout.flush()
        sys.exit(plan.get("buildStatus", 0))
    with open(os.path.join(HERE, "host.pid"), "w") as f:
        f.write(str(os.getpid()))
    replies = plan.get("replies", {})
    while True:
        header = read_exact(4)
        if header is None:
            return
        body = read_exact(struct.unpack(">I", header)[0])
        if body is None:
            return
        request = json.loads(body)
        with open(os.path.join(HERE, "requests.log"), "a") as log:
            log.write(json.dumps(request, separators=(",", ":")) + "\n")
        kind = request.get("type")
        reply = replies.get(kind, USUAL.get(kind, {"type": "error"}))
        if reply == "silent":
            continue
        if reply == "exit":
            return
        if isinstance(reply, dict) and "rawLength" in reply:
            sys.stdout.buffer.write(struct.pack(">I", reply["rawLength"]))
            sys.stdout.buffer.flush()
            continue
        send(reply)


if __name__ == "__main__":
    main()
