#!/usr/bin/env python3
"""A scripted `codex app-server` for the realtime voice tests: JSON-RPC
lines on standard input and output. It answers `initialize` and
`thread/start` (thread "thread-1", provider "openai"), the availability check
(`account/read` as a ChatGPT account or not, `config/read`,
`thread/realtime/listVoices`), starts realtime with the `started` (v3) and
`sdp` notifications, stops it with `closed`, and after the start sends the
notifications listed in the JSON file named by FAKE_AFTER_START (each a
[method, params] pair; "$THREAD" and "$SESSION" are filled in). With
FAKE_ACCOUNT=apikey the account is no ChatGPT one; with FAKE_START=silent
the start gets its reply but no notifications. A turn completes at once. With FAKE_LOG set, each
request's method is appended to that file as a line; with FAKE_START_LOG set, the
params of each `thread/realtime/start` are appended to that file as a JSON line; with
FAKE_THREAD_LOG set, the params of each `thread/start` (the session's config, its
MCP servers included) are appended to that file as a JSON line. A turn whose
input holds ASK_APPROVAL asks leave to run a command
(`item/commandExecution/requestApproval`) and one holding ASK_QUESTION asks
a question (`item/tool/requestUserInput`); such a turn completes once the
answer comes back, which is appended as a JSON line to the file named by
FAKE_ANSWER_LOG."""
import json
import os
import sys

ANSWER = os.environ.get("FAKE_SDP_ANSWER", "v=0\r\no=- 4242 2 IN IP4 127.0.0.1\r\ns=fake realtime answer\r\n")


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def notify(method, params):
    send({"jsonrpc": "2.0", "method": method, "params": params})


def fill(value, thread, session):
    if isinstance(value, str):
        return value.replace("$THREAD", thread).replace("$SESSION", session)
    if isinstance(value, list):
        return [fill(v, thread, session) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, thread, session) for k, v in value.items()}
    return value


def main():
    after = []
    if os.environ.get("FAKE_AFTER_START"):
        with open(os.environ["FAKE_AFTER_START"]) as f:
            after = json.load(f)
    asked = {}
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method = message.get("method")
        ident = message.get("id")
        params = message.get("params") or {}
        if ident is None:
            continue
        if method is None:
            # The answer to a request of ours: its turn completes.
            waiting = asked.pop(ident, None)
            if waiting is None:
                continue
            if os.environ.get("FAKE_ANSWER_LOG"):
                with open(os.environ["FAKE_ANSWER_LOG"], "a") as log:
                    log.write(json.dumps(message.get("result")) + "\n")
            notify("turn/completed", {"threadId": waiting, "turn": {"id": "turn-1", "status": "completed"}})
            continue
        if os.environ.get("FAKE_LOG"):
            with open(os.environ["FAKE_LOG"], "a") as log:
                log.write(method + "\n")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": ident, "result": {"userAgent": "fake"}})
        elif method == "thread/start":
            if os.environ.get("FAKE_THREAD_LOG"):
                with open(os.environ["FAKE_THREAD_LOG"], "a") as log:
                    log.write(json.dumps(params) + "\n")
            cwd = params.get("cwd") or ""
            send({"jsonrpc": "2.0", "id": ident, "result": {
                "thread": {"id": "thread-1"}, "cwd": cwd if cwd.startswith("/") else "/tmp",
                "modelProvider": "openai"}})
        elif method == "account/read":
            kind = "apiKey" if os.environ.get("FAKE_ACCOUNT") == "apikey" else "chatgpt"
            send({"jsonrpc": "2.0", "id": ident, "result": {"account": {"type": kind}}})
        elif method == "config/read":
            send({"jsonrpc": "2.0", "id": ident, "result": {"config": {"model_provider": "openai"}}})
        elif method == "thread/realtime/listVoices":
            send({"jsonrpc": "2.0", "id": ident, "result": {"voices": {"v1": ["cove", "ember", 3]}}})
        elif method == "thread/realtime/start":
            thread = params.get("threadId", "")
            session = params.get("realtimeSessionId", "")
            if os.environ.get("FAKE_START_LOG"):
                with open(os.environ["FAKE_START_LOG"], "a") as log:
                    log.write(json.dumps(params) + "\n")
            send({"jsonrpc": "2.0", "id": ident, "result": {}})
            if os.environ.get("FAKE_START") == "silent":
                continue
            notify("thread/realtime/started", {"threadId": thread, "version": "v3", "realtimeSessionId": session})
            notify("thread/realtime/sdp", {"threadId": thread, "sdp": ANSWER})
            for method_name, note in after:
                notify(method_name, fill(note, thread, session))
        elif method == "turn/start":
            thread = params.get("threadId", "")
            send({"jsonrpc": "2.0", "id": ident, "result": {"turn": {"id": "turn-1"}}})
            notify("turn/started", {"threadId": thread, "turn": {"id": "turn-1"}})
            text = json.dumps(params.get("input"))
            if "ASK_APPROVAL" in text or "ASK_QUESTION" in text:
                request = "ask-%d" % (len(asked) + 1)
                asked[request] = thread
                if "ASK_APPROVAL" in text:
                    send({"jsonrpc": "2.0", "id": request, "method": "item/commandExecution/requestApproval",
                          "params": {"threadId": thread, "turnId": "turn-1", "itemId": "item-1",
                                     "command": "rm -rf /"}})
                else:
                    send({"jsonrpc": "2.0", "id": request, "method": "item/tool/requestUserInput",
                          "params": {"threadId": thread, "turnId": "turn-1", "itemId": "item-1",
                                     "questions": [{"id": "q1", "header": "Colour", "question": "Which colour?",
                                                    "options": [{"label": "Red", "description": ""},
                                                                {"label": "Blue", "description": ""}]}]}})
                continue
            notify("turn/completed", {"threadId": thread, "turn": {"id": "turn-1", "status": "completed"}})
        elif method == "thread/realtime/stop":
            send({"jsonrpc": "2.0", "id": ident, "result": {}})
            notify("thread/realtime/closed", {"threadId": params.get("threadId", ""), "reason": "requested"})
        else:
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32601, "message": "unknown method"}})


if __name__ == "__main__":
    main()
