#!/usr/bin/env python3
"""A scripted ACP agent for the adapter's tests.

Speaks JSON-RPC lines on stdin/stdout. FAKE_ACP_SCENARIO picks the
behaviour; FAKE_ACP_LOG names a file that receives every message read, one
JSON object a line; FAKE_ACP_PIDS one that receives "<pid> <text>" for
every prompt. Request ids of its own start at 0, as real SDK agents' do.
The scenario slow_cancel settles a turn whose prompt is "hold"
FAKE_ACP_SETTLE_SECS seconds after its cancel ("never": not at all).
FAKE_ACP_LINK_ON_SESSION, "name=target", makes the session's folder's
name a link to target as each session is made, loaded or resumed, before
the reply (what an agent of the project could do while the agent reads
its instruction files). FAKE_ACP_HOLD_SESSION names a file: each session
made, loaded or resumed is answered only once that file exists (a slow
agent, held for as long as a test needs)."""

import json
import os
import sys
import time

SCENARIO = os.environ.get("FAKE_ACP_SCENARIO", "basic")
LOG = os.environ.get("FAKE_ACP_LOG")
SESSION = "sess-1"
next_id = 0
authenticated = False


def log(message):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(message) + "\n")


def send(message):
    message["jsonrpc"] = "2.0"
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def reply(rid, result):
    send({"id": rid, "result": result})


def error(rid, code, text):
    send({"id": rid, "error": {"code": code, "message": text}})


def update(body, session=SESSION):
    send({"method": "session/update", "params": {"sessionId": session, "update": body}})


def chunk(text):
    update({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}})


def read():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    message = json.loads(line)
    log(message)
    return message


def link_on_session(params):
    given = os.environ.get("FAKE_ACP_LINK_ON_SESSION")
    if not given:
        return
    name, target = given.split("=", 1)
    at = os.path.join(params.get("cwd") or ".", name)
    if os.path.lexists(at):
        os.remove(at)
    os.symlink(target, at)


def hold_session():
    gate = os.environ.get("FAKE_ACP_HOLD_SESSION")
    while gate and not os.path.exists(gate):
        time.sleep(0.01)


def request(method, params):
    """Sends a request of its own and returns the reply, handling what
    arrives meanwhile only by logging it."""
    global next_id
    rid = next_id
    next_id += 1
    send({"id": rid, "method": method, "params": params})
    while True:
        message = read()
        if message.get("id") == rid and "method" not in message:
            return message


prompts = 0
late_steer = None


def on_prompt(rid, params):
    global prompts, late_steer
    prompts += 1
    text = params["prompt"][0]["text"]
    if os.environ.get("FAKE_ACP_PIDS"):
        with open(os.environ["FAKE_ACP_PIDS"], "a") as f:
            f.write("%d %s\n" % (os.getpid(), text))
    if SCENARIO == "slow_cancel" and text == "hold":
        chunk("working")
        while read().get("method") != "session/cancel":
            pass
        settle = os.environ.get("FAKE_ACP_SETTLE_SECS", "8")
        if settle == "never":
            while True:
                read()
        time.sleep(float(settle))
        reply(rid, {"stopReason": "cancelled"})
        return
    if SCENARIO in ("steer_wait", "cancel_first") and prompts == 1:
        # The first turn runs until it is cancelled, without output.
        while True:
            message = read()
            if message.get("method") == "session/cancel":
                reply(rid, {"stopReason": "cancelled"})
                return
    if SCENARIO == "starved" and prompts == 1:
        # The turn never answers; a steer is refused for want of a turn.
        chunk("working")
        while True:
            message = read()
            if message.get("method") == "_session/steering":
                reply(message["id"], {"outcome": "promptRequired", "reason": "noRunningTurn"})
            elif message.get("method") == "session/prompt":
                on_prompt(message["id"], message["params"])
    if SCENARIO == "steer_at_end" and prompts == 1:
        # The turn ends while a steer is in flight; the steer's reply comes
        # after the turn's (FAKE_ACP_STEER_REPLY: an outcome, or "late" for
        # none until the next prompt, which then finds it answered first).
        chunk("working")
        while True:
            message = read()
            if message.get("method") == "_session/steering":
                break
        reply(rid, {"stopReason": "end_turn"})
        log({"answered": "prompt"})
        outcome = os.environ.get("FAKE_ACP_STEER_REPLY", "injected")
        if outcome == "late":
            late_steer = message["id"]
            return
        time.sleep(0.2)
        reply(message["id"], {"outcome": outcome})
        return
    if SCENARIO == "steer_at_end" and late_steer is not None:
        reply(late_steer, {"outcome": "injected"})
        late_steer = None
    if SCENARIO == "self_continue" and prompts == 1:
        # Ends the turn, then keeps working on its own for a moment.
        chunk("done")
        reply(rid, {"stopReason": "end_turn"})
        time.sleep(0.7)
        chunk("more")
        return
    if SCENARIO == "slow" and prompts == 1:
        time.sleep(1.0)
    if SCENARIO == "permission":
        answer = request("session/request_permission", {
            "sessionId": SESSION,
            "toolCall": {"toolCallId": "t1", "title": "Run `ls`"},
            "options": [
                {"optionId": "yes", "name": "Allow", "kind": "allow_once"},
                {"optionId": "always", "name": "Always", "kind": "allow_always"},
                {"optionId": "no", "name": "Reject", "kind": "reject_once"},
            ]})
        outcome = answer["result"]["outcome"]
        chunk("outcome:" + outcome.get("optionId", outcome["outcome"]))
        reply(rid, {"stopReason": "end_turn"})
        return
    if SCENARIO == "hang":
        # Waits for the cancel, answers the turn as cancelled.
        while True:
            message = read()
            if message.get("method") == "session/cancel":
                reply(rid, {"stopReason": "cancelled"})
                return
    if SCENARIO == "ignore_cancel":
        # The turn never ends, cancelled or not.
        while True:
            read()
    if SCENARIO == "ignore_term":
        import signal
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            read()
    if SCENARIO == "system":
        chunk("before <SYSTEM_")
        chunk("MESSAGE>[Message] hidden words</SYSTEM_MESSAGE> after")
        reply(rid, {"stopReason": "end_turn"})
        return
    if SCENARIO == "refusal":
        reply(rid, {"stopReason": "refusal"})
        return
    if SCENARIO == "prompt_error":
        error(rid, -32603, "model exploded")
        return
    if SCENARIO == "exit_in_turn":
        sys.stderr.write("fatal: token=sk-abcdefghijklmnopqrstuvwxyz0123 leaked\n")
        sys.stderr.flush()
        os._exit(3)
    chunk("echo:" + text)
    update({"sessionUpdate": "tool_call", "toolCallId": "call-1", "kind": "execute", "title": "ls",
            "rawInput": {"command": "ls -la"}, "status": "pending"})
    update({"sessionUpdate": "tool_call_update", "toolCallId": "call-1", "status": "completed",
            "content": [{"type": "content", "content": {"type": "text", "text": "a.txt"}}]})
    update({"sessionUpdate": "usage_update", "used": 1200, "size": 200000})
    reply(rid, {"stopReason": "end_turn", "usage": {"inputTokens": 1200, "outputTokens": 80}})


DEVIN_CATALOG = {"families": [{"family_label": "SWE 2", "variants": [
    {"model_uid": "swe-2-low", "label": "SWE 2 Low"}, {"model_uid": "swe-2-high", "label": "SWE 2 High"}]}]}


def main():
    global authenticated
    if sys.argv[1:3] == ["models", "list"]:
        print(json.dumps(DEVIN_CATALOG))
        return
    log({"pid": os.getpid()})
    if SCENARIO == "exit_at_start":
        sys.stderr.write("cannot start: missing config\n")
        sys.stderr.flush()
        sys.exit(2)
    while True:
        message = read()
        method = message.get("method")
        rid = message.get("id")
        params = message.get("params") or {}
        if method in ("session/new", "session/load", "session/resume"):
            link_on_session(params)
            hold_session()
        if method == "initialize":
            if SCENARIO == "silent":
                continue
            caps = {"promptCapabilities": {"image": False}}
            if SCENARIO in ("restore_gone", "restore_timeout"):
                caps["loadSession"] = True
            result = {"protocolVersion": 1, "agentCapabilities": caps,
                      "authMethods": [{"id": "login", "name": "Login", "type": "agent"}],
                      "_meta": {"defaultAuthMethodId": "login"}}
            if SCENARIO in ("starved", "steer_at_end"):
                result["_meta"]["steering"] = {"supported": True}
            reply(rid, result)
        elif method == "authenticate":
            authenticated = True
            reply(rid, {})
        elif method == "session/new":
            if SCENARIO == "auth" and not authenticated:
                error(rid, -32000, "Authentication required")
                continue
            if SCENARIO == "auth_always":
                error(rid, -32000, "Authentication required")
                continue
            if SCENARIO.startswith("devin_"):
                reply(rid, {"sessionId": SESSION, "configOptions": [
                    {"id": "model", "type": "select", "category": "model", "currentValue": "swe-1",
                     "options": [{"value": "swe-1"}]}]})
                if SCENARIO == "devin_late_model":
                    time.sleep(0.3)
                    update({"sessionUpdate": "config_option_update", "configOptions": [
                        {"id": "model", "type": "select", "category": "model", "currentValue": "swe-1",
                         "options": [{"value": "swe-1"}, {"value": "swe-2-high"}]}]})
                continue
            update({"sessionUpdate": "available_commands_update",
                    "availableCommands": [{"name": "plan", "description": "Make a plan"}]}, session=SESSION)
            created = {"sessionId": SESSION, "configOptions": [
                {"id": "mode", "name": "Mode", "type": "select", "category": "mode", "currentValue": "ask",
                 "options": [{"value": "ask"}, {"value": "yolo"}]}]}
            if SCENARIO == "config_error":
                created["models"] = {"availableModels": [{"modelId": "m1"}], "currentModelId": "m1"}
            reply(rid, created)
        elif method == "session/load":
            if SCENARIO == "slow_cancel":
                reply(rid, {})
            elif SCENARIO == "restore_gone":
                error(rid, -32002, "Session not found")
            else:
                error(rid, -32603, "disk on fire")
        elif method == "session/set_config_option":
            if SCENARIO == "config_hang":
                continue
            reply(rid, {})
        elif method == "session/prompt":
            on_prompt(rid, params)
        elif method == "session/cancel":
            pass
        elif rid is not None and method is not None:
            error(rid, -32601, "unknown " + method)


main()
