#!/usr/bin/env python3
# A scripted stand-in for `opencode serve`, for what the real server cannot
# be made to do on demand. It speaks the older route set, checks the
# basic-auth password from OPENCODE_SERVER_PASSWORD, and behaves after a
# prompt as FAKE_OPENCODE_MODE says:
#   reply     busy, a text part "fake reply", idle
#   silent    nothing at all (the stall watchdog's case)
#   exit      exits with status 3 after writing "provider crashed" to stderr
#   stuck     busy, then silence; an abort is answered but never idled
#   refuse    the prompt is answered 500 (twice: both delivery attempts)
#   slow      as reply, after a second and a half of being busy
#   gated     as reply, once the file FAKE_OPENCODE_GATE exists
#   lost      busy on the event stream (not in /session/status), the prompt
#             answered 500 both times, then the reply once the gate file
#             exists
#   blocked   busy, then a permission for a shell call whose reply is
#             answered 400; silence after
#   subagent  busy, then a running task call whose subagent session is
#             ses_child and a child session ses_orphan no call claims;
#             /session/ses_fake/children lists ses_listed and ses_child; the
#             root's abort is acknowledged with idle
# FAKE_OPENCODE_REFUSE_ABORT=1: every abort is answered 500.
# FAKE_OPENCODE_HOLD_SESSION=<file>: making the session writes <file>.asked
# and is answered once <file> exists.
# OPENCODE_FAKE_ROUTES=newer (named so that it also reaches the adapter's
# probe servers, which get only OpenCode's own variables): the newer route set instead (version 2.1.0,
# health at /api/info, events as {"type", "data"} at /api/event, the model
# list at /api/model, the model set per session); its own modes:
#   reply     execution started, a step on fake/fake-model, a text part
#             "fake reply" told as deltas, the step's tokens, succeeded
#   form      a question form; the answer comes back as the reply's text
#   ask       a permission for a shell call; the call's outcome follows
#   stuck     started, then silence; an interrupt is acknowledged
#   slow      as reply, after a second and a half of running
#   cut       a task call whose subagent session is ses_child, and a child
#             session ses_orphan no call claims; then the event stream is
#             cut, and while it is down ses_child asks a permission (per_c)
#             and ses_orphan a question form (frm_o), neither told on any
#             stream; the reply follows their answers
#   gone      the event stream is cut before the turn tells anything, and
#             the turn ends while it is down, untold
# FAKE_OPENCODE_EMPTY_LISTS=N: the first N model lists come back empty.
# FAKE_OPENCODE_REFUSE_MODEL=1: setting a session's model is answered 400.
# FAKE_OPENCODE_LOG: every prompt body is appended to it, one a line, and
# every abort as "POST path" (on the newer route set every POST, as "path
# body").
# FAKE_OPENCODE_START_FAULTS=N: the first N starts write "database is
# locked" to stderr and exit (counted in FAKE_OPENCODE_COUNTER).
# Named so that they reach the probe servers too:
# OPENCODE_FAKE_STARTS: every start appends its working folder, one a line.
# OPENCODE_FAKE_COMMANDS: the command listing's JSON on either route set
# ("fail": answered 500).
# OPENCODE_FAKE_CATALOG_HANG: a file made when the provider catalog is
# asked for, which is then never answered (older route set).
# The newer route set lists the agents build and plan, a subagent, a hidden
# agent and one without a name at /api/agent.
import base64, json, os, queue, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = sys.argv[1:]
newer = os.environ.get("OPENCODE_FAKE_ROUTES") == "newer"
if "--version" in args:
    print("2.1.0" if newer else "1.19.5")
    sys.exit(0)
port = int(args[args.index("--port") + 1])
mode = os.environ.get("FAKE_OPENCODE_MODE", "reply")
counter = os.environ.get("FAKE_OPENCODE_COUNTER")
faults = int(os.environ.get("FAKE_OPENCODE_START_FAULTS", "0"))
if counter:
    starts = int(open(counter).read()) if os.path.exists(counter) else 0
    open(counter, "w").write(str(starts + 1))
    if starts < faults:
        sys.stderr.write("Error: database is locked\n")
        sys.stderr.flush()
        sys.exit(1)

if os.environ.get("OPENCODE_FAKE_STARTS"):
    with open(os.environ["OPENCODE_FAKE_STARTS"], "a") as starts_log:
        starts_log.write(os.getcwd() + "\n")

expected = "Basic " + base64.b64encode(("opencode:" + os.environ.get("OPENCODE_SERVER_PASSWORD", "")).encode()).decode()
listeners = []
lock = threading.Lock()
state = {"busy": False, "lists": 0, "pending": []}
replied = {}


def log_line(text):
    if os.environ.get("FAKE_OPENCODE_LOG"):
        with open(os.environ["FAKE_OPENCODE_LOG"], "a") as log:
            log.write(text + "\n")


def emit(event_type, data):
    text = json.dumps({"type": event_type, "data": data})
    with lock:
        for q in listeners:
            q.put(text)


def wait_reply(request_id):
    for _ in range(600):
        if request_id in replied:
            return replied.pop(request_id)
        threading.Event().wait(0.05)
    return None


def cut_streams():
    # Every stream open now ends; a later one is a reconnection.
    with lock:
        for q in listeners:
            q.put(None)


def run_newer_turn(session):
    base = {"sessionID": session, "assistantMessageID": "msg_b"}
    if mode == "gone":
        cut_streams()
        return
    state["busy"] = True
    emit("session.execution.started", {"sessionID": session})
    if mode == "stuck":
        return
    if mode == "slow":
        threading.Event().wait(1.5)
    emit("session.step.started", dict(base, model={"providerID": "fake", "id": "fake-model"}))
    text = "fake reply"
    if mode == "cut":
        for child, title in (("ses_child", "look around"), ("ses_orphan", "another look")):
            emit("session.created", {"sessionID": child, "parentID": session, "title": title})
        call = dict(base, id="call_t")
        emit("session.tool.input.started", dict(call, name="task"))
        emit("session.tool.called", dict(call, input={"description": "look around", "prompt": "look",
                                                      "subagent_type": "general"}))
        ask = {"id": "per_c", "sessionID": "ses_child", "permission": "bash", "patterns": ["echo hi"]}
        form = {"id": "frm_o", "sessionID": "ses_orphan", "metadata": {"kind": "question"},
                "fields": [{"key": "colour", "title": "Colour", "description": "Pick a colour", "type": "select",
                            "options": [{"value": "red"}, {"value": "blue"}]}]}
        state["pending"] = [ask, form]
        cut_streams()
        decision = wait_reply("per_c")
        answer = wait_reply("frm_o")
        state["pending"] = []
        emit("session.tool.success", dict(call, content=[{"type": "text", "text": "looked"}]))
        text = "child %s, orphan %s" % (decision, json.dumps(answer))
    if mode == "form":
        form = {"id": "frm_1", "sessionID": session, "metadata": {"kind": "question"},
                "fields": [{"key": "colour", "title": "Colour", "description": "Pick a colour", "type": "select",
                            "options": [{"value": "red"}, {"value": "blue"}]}]}
        state["pending"] = [form]
        emit("form.created", {"form": form})
        answer = wait_reply("frm_1")
        state["pending"] = []
        text = "answered " + json.dumps(answer)
    if mode == "ask":
        call = dict(base, id="call_1")
        emit("session.tool.input.started", dict(call, name="bash"))
        emit("session.tool.called", dict(call, input={"command": "echo hi"}))
        # A new request id each turn, as the real server gives.
        state["asks"] = state.get("asks", 0) + 1
        ask = {"id": "per_%d" % state["asks"], "sessionID": session, "permission": "bash", "patterns": ["echo hi"]}
        state["pending"] = [ask]
        emit("permission.asked", ask)
        decision = wait_reply(ask["id"])
        state["pending"] = []
        if decision in ("once", "always"):
            emit("session.tool.success", dict(call, content=[{"type": "text", "text": "hi"}]))
            text = "ran it"
        else:
            emit("session.tool.failed", dict(call, error={"message": "the user rejected the call"}))
            text = "refused"
    part = dict(base, ordinal=0)
    emit("session.text.started", part)
    for piece in ("fake ", text[len("fake "):]) if text.startswith("fake ") else (text,):
        emit("session.text.delta", dict(part, delta=piece))
    emit("session.text.ended", dict(part, text=text))
    emit("session.step.ended", dict(base, tokens={"input": 11, "output": 7, "reasoning": 0,
                                                  "cache": {"read": 0, "write": 0}}))
    state["busy"] = False
    emit("session.execution.succeeded", {"sessionID": session})


def publish(event_type, properties):
    data = json.dumps({"directory": "/", "payload": {"type": event_type, "properties": properties}})
    with lock:
        for q in listeners:
            q.put(data)


def wait_gate():
    gate = os.environ.get("FAKE_OPENCODE_GATE", "")
    while not os.path.exists(gate):
        threading.Event().wait(0.05)


def run_turn(session):
    if mode == "silent":
        return
    if mode == "lost":
        # The prompt is taken up, though its POST reads as failed.
        publish("session.status", {"sessionID": session, "status": {"type": "busy"}})
        wait_gate()
        publish("message.updated", {"info": {"id": "msg_a", "sessionID": session, "role": "assistant"}})
        publish("message.part.updated", {"part": {"id": "prt_1", "sessionID": session, "messageID": "msg_a", "type": "text", "text": "fake reply"}})
        publish("session.status", {"sessionID": session, "status": {"type": "idle"}})
        publish("session.idle", {"sessionID": session})
        return
    if mode == "exit":
        sys.stderr.write("provider crashed\n")
        sys.stderr.flush()
        os._exit(3)
    state["busy"] = True
    publish("session.status", {"sessionID": session, "status": {"type": "busy"}})
    if mode == "stuck":
        return
    if mode == "blocked":
        publish("permission.asked", {"id": "per_1", "sessionID": session, "permission": "bash", "patterns": ["echo hi"]})
        return
    if mode == "subagent":
        publish("message.updated", {"info": {"id": "msg_a", "sessionID": session, "role": "assistant"}})
        publish("message.part.updated", {"part": {
            "id": "prt_t", "sessionID": session, "messageID": "msg_a", "type": "tool", "tool": "task", "callID": "call_t",
            "state": {"status": "running", "input": {"description": "look around", "prompt": "look", "subagent_type": "general"},
                      "metadata": {"sessionId": "ses_child"}}}})
        publish("session.created", {"info": {"id": "ses_orphan", "parentID": session, "title": "another look"}})
        return
    if mode == "slow":
        threading.Event().wait(1.5)
    if mode == "gated":
        wait_gate()
    # Each turn's reply is a message of its own.
    state["turns"] = state.get("turns", 0) + 1
    message = "msg_a" if state["turns"] == 1 else "msg_a%d" % state["turns"]
    publish("message.updated", {"info": {"id": message, "sessionID": session, "role": "assistant"}})
    publish("message.part.updated", {"part": {"id": "prt_%d" % state["turns"], "sessionID": session, "messageID": message, "type": "text", "text": "fake reply"}})
    state["busy"] = False
    publish("session.status", {"sessionID": session, "status": {"type": "idle"}})
    publish("session.idle", {"sessionID": session})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def commands(self, default):
        listing = os.environ.get("OPENCODE_FAKE_COMMANDS")
        if listing == "fail":
            return self.reply(500, b'{"name":"UnknownError","ref":"x"}')
        self.reply(200, (listing or default).encode())

    def authorised(self):
        if self.headers.get("Authorization") != expected:
            self.reply(401, b"unauthorized")
            return False
        return True

    def stream(self, first):
        q = queue.Queue()
        with lock:
            listeners.append(q)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        try:
            self.wfile.write(first)
            self.wfile.flush()
            while True:
                try:
                    data = q.get(timeout=1)
                    if data is None:
                        # The stream is cut: the connection closes.
                        self.close_connection = True
                        with lock:
                            listeners.remove(q)
                        return
                    self.wfile.write(("data: " + data + "\r\n\r\n").encode())
                except queue.Empty:
                    self.wfile.write(b": ping\n\n")
                self.wfile.flush()
        except Exception:
            with lock:
                listeners.remove(q)

    def newer_get(self, path):
        if path == "/api/info":
            return self.reply(200, b'{"data":{"version":"2.1.0"}}')
        if path == "/api/session/active":
            return self.reply(200, json.dumps({"data": {"ses_fake": {"type": "busy"}} if state["busy"] else {}}).encode())
        if path == "/api/session/ses_fake":
            return self.reply(200, b'{"data":{"id":"ses_fake"}}')
        parts = path.split("/")
        if len(parts) == 5 and parts[:3] == ["", "api", "session"] and parts[4] in ("permission", "form"):
            listed = [p for p in state["pending"] if p.get("sessionID") == parts[3] and
                      ("permission" in p if parts[4] == "permission" else "fields" in p)]
            return self.reply(200, json.dumps({"data": listed}).encode())
        if path == "/api/command":
            return self.commands('{"data":[{"name":"review","description":"Review the changes"}]}')
        if path == "/api/agent":
            agents = [{"id": "build", "name": "Build", "mode": "primary"},
                      {"id": "general", "name": "General", "mode": "subagent"},
                      {"id": "compaction", "name": "Compaction", "mode": "primary", "hidden": True},
                      {"id": "plan", "name": "Plan", "mode": "primary"},
                      {"id": "nameless", "mode": "primary"}]
            return self.reply(200, json.dumps({"data": agents}).encode())
        if path == "/api/model":
            state["lists"] += 1
            if state["lists"] <= int(os.environ.get("FAKE_OPENCODE_EMPTY_LISTS", "0")):
                return self.reply(200, b'{"data":[]}')
            models = [{"id": "fake-model", "providerID": "fake", "name": "Fake", "limit": {"context": 64000},
                       "variants": [{"id": "low"}, {"id": "high"}]},
                      {"id": "fake-mini", "providerID": "fake", "name": "Alpha", "variants": [{"id": "max"}]},
                      {"id": "off-model", "providerID": "fake", "enabled": False}]
            return self.reply(200, json.dumps({"data": models}).encode())
        if path == "/api/event":
            return self.stream(b'data: {"type":"server.connected","data":{}}\r\n\r\n')
        self.reply(404, b"not found")

    def newer_post(self, path, body):
        log_line(path + " " + body.decode())
        if path == "/api/session":
            return self.reply(200, b'{"data":{"id":"ses_fake"}}')
        if path == "/api/session/ses_fake/agent":
            return self.reply(200, b'{"data":true}')
        if path == "/api/session/ses_fake/model":
            if os.environ.get("FAKE_OPENCODE_REFUSE_MODEL"):
                return self.reply(400, b'{"error":"unknown model"}')
            return self.reply(200, b'{"data":true}')
        if path in ("/api/session/ses_fake/prompt", "/api/session/ses_fake/command"):
            self.reply(204)
            threading.Timer(0.2, run_newer_turn, args=("ses_fake",)).start()
            return
        if path == "/api/session/ses_fake/interrupt":
            self.reply(200, b'{"data":true}')
            state["busy"] = False
            emit("session.execution.interrupted", {"sessionID": "ses_fake"})
            return
        parts = path.split("/")
        if len(parts) == 7 and parts[:3] == ["", "api", "session"] and parts[4] == "permission" and parts[6] == "reply":
            request_id = parts[5]
            replied[request_id] = json.loads(body).get("decision")
            return self.reply(200, b'{"data":true}')
        if len(parts) == 7 and parts[:3] == ["", "api", "session"] and parts[4] == "form" and parts[6] == "reply":
            request_id = path.split("/")[5]
            replied[request_id] = json.loads(body).get("answer")
            return self.reply(200, b'{"data":true}')
        self.reply(404, b"not found")

    def do_GET(self):
        if not self.authorised():
            return
        path = self.path.split("?")[0]
        if newer:
            return self.newer_get(path)
        if path == "/global/health":
            return self.reply(200, b'{"healthy":true,"version":"1.19.5"}')
        if path == "/session/status":
            return self.reply(200, json.dumps({"ses_fake": {"type": "busy"}} if state["busy"] else {}).encode())
        if path == "/command":
            return self.commands("[]")
        if path in ("/permission", "/question"):
            return self.reply(200, b"[]")
        if path == "/session/ses_fake/children":
            return self.reply(200, b'[{"id":"ses_listed"},{"id":"ses_child"}]')
        if path == "/provider":
            if os.environ.get("OPENCODE_FAKE_CATALOG_HANG"):
                open(os.environ["OPENCODE_FAKE_CATALOG_HANG"], "w").close()
                threading.Event().wait()
            return self.reply(200, b'{"all":[],"connected":[]}')
        if path == "/global/event":
            q = queue.Queue()
            with lock:
                listeners.append(q)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            try:
                self.wfile.write(b'data: {"payload":{"type":"server.connected","properties":{}}}\n\n')
                self.wfile.flush()
                while True:
                    try:
                        data = q.get(timeout=1)
                        self.wfile.write(("data: " + data + "\n\n").encode())
                    except queue.Empty:
                        self.wfile.write(b": ping\n\n")
                    self.wfile.flush()
            except Exception:
                with lock:
                    listeners.remove(q)
            return
        self.reply(404, b"not found")

    def do_POST(self):
        if not self.authorised():
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        path = self.path.split("?")[0]
        if newer:
            return self.newer_post(path, body)
        if path == "/session":
            hold = os.environ.get("FAKE_OPENCODE_HOLD_SESSION")
            if hold:
                open(hold + ".asked", "w").close()
                while not os.path.exists(hold):
                    threading.Event().wait(0.05)
            return self.reply(200, b'{"id":"ses_fake"}')
        if path.endswith("/prompt_async") and os.environ.get("FAKE_OPENCODE_LOG"):
            with open(os.environ["FAKE_OPENCODE_LOG"], "a") as log:
                log.write(body.decode() + "\n")
        if path.endswith("/prompt_async"):
            if mode == "lost":
                if not state.get("taken"):
                    state["taken"] = True
                    threading.Timer(0.05, run_turn, args=("ses_fake",)).start()
                return self.reply(500, b'{"name":"UnknownError","ref":"x"}')
            if mode == "refuse":
                return self.reply(500, b'{"name":"UnknownError","ref":"x"}')
            self.reply(204)
            threading.Timer(0.2, run_turn, args=("ses_fake",)).start()
            return
        if path.endswith("/abort"):
            log_line("POST " + path)
            if os.environ.get("FAKE_OPENCODE_REFUSE_ABORT"):
                return self.reply(500, b'{"name":"UnknownError","ref":"x"}')
            self.reply(200, b"true")
            if mode == "subagent" and path == "/session/ses_fake/abort":
                state["busy"] = False
                publish("session.status", {"sessionID": "ses_fake", "status": {"type": "idle"}})
                publish("session.idle", {"sessionID": "ses_fake"})
            return
        if path.startswith("/permission/") and path.endswith("/reply"):
            return self.reply(400, b'{"name":"BadRequest","message":"no such request"}')
        self.reply(404, b"not found")


server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
print("opencode server listening on http://127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
