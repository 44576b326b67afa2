// The Cursor shim run by node against the scripted fake SDK: each test
// writes ops to a real shim process and reads its frames and the fake's
// record of calls.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const shimSource = path.resolve(here, "../../../libs/harness/cursor/assets/tessarin-cursor-shim.mjs");
const shim = await import(shimSource);

// Every install is removed once the file's tests have run.
const installs = [];
after(() => {
  for (const dir of installs) rmSync(dir, { recursive: true, force: true });
});

function install() {
  const dir = mkdtempSync(path.join(tmpdir(), "cursor-shim-"));
  installs.push(dir);
  const sdk = path.join(dir, "node_modules", "@cursor", "sdk");
  mkdirSync(sdk, { recursive: true });
  cpSync(path.join(here, "fake_sdk", "index.mjs"), path.join(sdk, "index.mjs"));
  writeFileSync(path.join(sdk, "package.json"), JSON.stringify({ name: "@cursor/sdk", type: "module", exports: "./index.mjs" }));
  cpSync(shimSource, path.join(dir, "shim.mjs"));
  mkdirSync(path.join(dir, "state"));
  mkdirSync(path.join(dir, "work"));
  return dir;
}

// A running shim: send ops, wait for frames.
class Shim {
  constructor(dir, script, { args = [], env = {} } = {}) {
    this.dir = dir;
    this.log = path.join(dir, `calls-${Math.random().toString(36).slice(2)}.jsonl`);
    const scriptFile = path.join(dir, `script-${Math.random().toString(36).slice(2)}.json`);
    writeFileSync(scriptFile, JSON.stringify(script));
    this.frames = [];
    this.waiters = [];
    this.child = spawn(process.execPath, [path.join(dir, "shim.mjs"), ...args], {
      cwd: path.join(dir, "work"),
      env: {
        ...process.env,
        FAKE_CURSOR_SCRIPT: scriptFile,
        FAKE_CURSOR_LOG: this.log,
        TESSARIN_CURSOR_STATE_DIR: path.join(dir, "state"),
        CURSOR_API_KEY: "",
        ...env,
      },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.stderr = "";
    this.child.stderr.on("data", (d) => (this.stderr += d));
    let buffer = "";
    this.child.stdout.on("data", (d) => {
      buffer += d;
      let i;
      while ((i = buffer.indexOf("\n")) >= 0) {
        this.frames.push(JSON.parse(buffer.slice(0, i)));
        buffer = buffer.slice(i + 1);
        this.poke();
      }
    });
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
  }
  poke() {
    for (const w of [...this.waiters]) w();
  }
  send(op) {
    this.child.stdin.write((typeof op === "string" ? op : JSON.stringify(op)) + "\n");
  }
  until(predicate, what = "frames") {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        clearInterval(poll);
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting for ${what}: ${JSON.stringify(this.frames)} ${this.stderr} ${JSON.stringify(this.calls())}`));
      }, 10000);
      // Also polled: some conditions read the fake's record of calls.
      const poll = setInterval(() => check(), 20);
      const check = () => {
        if (predicate(this.frames)) {
          clearTimeout(timer);
          clearInterval(poll);
          this.waiters = this.waiters.filter((w) => w !== check);
          resolve(this.frames);
        }
      };
      this.waiters.push(check);
      check();
    });
  }
  turns(n) {
    return this.until((f) => f.filter((x) => x.ev === "turn").length >= n, `${n} turn frames`);
  }
  calls() {
    if (!existsSync(this.log)) return [];
    return readFileSync(this.log, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }
  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

const run = (prompt, extra = {}) => ({
  op: "run",
  prompt,
  cwd: "",
  model: null,
  modelOptions: {},
  resume: null,
  mcp: null,
  storeDir: null,
  images: [],
  imageBudget: 8388608,
  silenceTimeoutMs: 600000,
  ...extra,
});
const evs = (frames) => frames.map((f) => f.ev);
const text = (t) => ({ update: { type: "text-delta", text: t } });

test("pure rules: selections, bounds, images, silence text, transport lines", () => {
  assert.deepEqual(shim.modelSelection(null, { optimizeFor: "speed", thinking: "" }), {
    id: "auto",
    params: [{ id: "optimize_for", value: "cost" }],
  });
  assert.deepEqual(shim.modelSelection("gpt", {}), { id: "gpt" });
  for (const [value, bound] of [
    [0, 600000],
    [-5, 600000],
    ["9", 600000],
    [3000000000, 2147483647],
    [1500, 1500],
  ])
    assert.equal(shim.silenceBound(value), bound, String(value));
  const mib = (n) => ({ data: "A".repeat(Math.ceil((n * 1024 * 1024 * 4) / 3)), mimeType: "image/png" });
  const [a, b, c] = [mib(6), mib(6), mib(1)];
  assert.deepEqual(shim.fitImages([a, b, c], 8388608), [a, c]);
  const four = { data: "A".repeat(5592408), mimeType: "image/png" };
  assert.equal(shim.fitImages([four, four], 8388608).length, 1);
  assert.equal(shim.silenceText(600000).includes("for 10 minutes after"), true);
  assert.equal(shim.silenceText(90000).includes("for 90 seconds after"), true);
  assert.equal(shim.silenceText(400).includes("for 1 seconds after"), true);
  const diag = "Error: ConnectError: [unavailable] upstream gone";
  assert.equal(shim.transportFailure(`${diag}\n    at call (x.js:1)\n\n`), diag);
  assert.equal(shim.transportFailure(`The log said:\n${diag}\nwhich means the server is down.`), null);
  assert.equal(shim.transportFailure("Error: RetriableError: [internal] x"), null);
  assert.equal(shim.transportFailure("Something went wrong communicating with the server. Please try again."),
    "Something went wrong communicating with the server. Please try again.");
  assert.equal(shim.formatError({ message: "bad", code: "E_X", requestId: "r 1", config: { key: "s" } }, "req-9"), "bad [code=E_X]");
  assert.equal(shim.formatError({ message: "bad" }, "req-9"), "bad [requestId=req-9]");
  assert.match(shim.withAuthHint("401 Unauthorized"), /set CURSOR_API_KEY from https:/);
});

test("a run: ready, text, thinking, tools with parents, usage and one turn frame", async () => {
  const s = new Shim(install(), {
    turns: [
      {
        steps: [
          { update: { type: "thinking-delta", text: "hmm" } },
          text("Hel"),
          text("lo"),
          { update: { type: "tool-call-started", callId: "t1", toolCall: { type: "task", args: { prompt: "dig" } } } },
          {
            update: {
              type: "tool-call-delta",
              callId: "t1",
              taskUpdate: { type: "tool-call-started", callId: "n1", toolCall: { type: "read", args: { path: "a" } } },
            },
          },
          {
            update: {
              type: "tool-call-completed",
              callId: "t2",
              toolCall: { type: "shell", args: { command: "false" }, result: { status: "success", value: { exitCode: 1 } } },
            },
          },
          { update: { type: "turn-ended", usage: { inputTokens: 5 } } },
          { update: "not an object" },
        ],
      },
    ],
  });
  s.send(run("hi", { mcp: { name: "tessarin", command: "srv", args: ["--x"], env: { A: "1" } } }));
  const frames = await s.turns(1);
  assert.deepEqual(evs(frames), ["ready", "thinking", "text", "text", "tool", "tool", "tool", "usage", "turn"]);
  assert.deepEqual(frames[0], { ev: "ready", agentId: "agent-1", model: "auto" });
  assert.deepEqual(frames[5], { ev: "tool", phase: "start", id: "n1", name: "read", args: { path: "a" }, parent: "t1" });
  assert.equal(frames[6].error, true);
  assert.deepEqual(frames[7], { ev: "usage", input: 5, output: 0 });
  assert.deepEqual(frames[8], { ev: "turn", status: "finished" });
  const create = s.calls().find((c) => c.call === "create");
  assert.deepEqual(create.options.local.settingSources, ["user", "team", "mdm", "plugins"]);
  assert.ok(!create.options.local.settingSources.includes("project"));
  assert.deepEqual(create.options.mcpServers, { tessarin: { type: "stdio", command: "srv", args: ["--x"], env: { A: "1" } } });
  assert.deepEqual(create.options.disallowedTools, ["askQuestion", "generateImage"]);
  // The conversation got a store of its own and its marker.
  const marker = readFileSync(path.join(s.dir, "state", "by-agent", "agent-1"), "utf8");
  assert.ok(marker.startsWith(path.join(s.dir, "state", "agents")));
  assert.equal(await s.close(), 0);
  assert.ok(!existsSync(path.join(marker, ".tessarin-owner.json")), "the owner marker goes with the process");
});

test("steers during a tool are delivered natively, in order, even when acknowledged in reverse", async () => {
  const s = new Shim(install(), {
    turns: [
      {
        steps: [
          { update: { type: "tool-call-started", callId: "t1", toolCall: { type: "shell", args: {} } } },
          { untilSteers: 0 },
          { sleepMs: 150 },
          { update: { type: "tool-call-completed", callId: "t1", toolCall: { type: "shell", args: {} } } },
          { untilSteers: 2 },
          { sleepMs: 300 },
          text("done"),
        ],
      },
    ],
    steerAcks: [{ delayMs: 150 }, { delayMs: 0 }],
  });
  s.send(run("go"));
  await s.until((f) => f.some((x) => x.ev === "tool"));
  s.send({ op: "steer", prompt: "A" });
  s.send({ op: "steer", prompt: "B" });
  const frames = await s.turns(1);
  const order = s.calls().filter((c) => c.call === "steer-ack").map((c) => c.n);
  assert.deepEqual(order, [1, 0], "the fake acknowledged the second steer first");
  assert.deepEqual(evs(frames), ["ready", "tool", "tool", "steered", "steered", "text", "turn"]);
  assert.deepEqual(
    s.calls().filter((c) => c.call === "steer").map((c) => c.text),
    ["A", "B"],
  );
  assert.equal(s.calls().filter((c) => c.call === "send").length, 1, "no follow-up turn");
  await s.close();
});

test("a steer handed back for a follow-up is sent only as the next turn, its receipt record undone", async () => {
  const dir = install();
  const s = new Shim(dir, {
    turns: [
      {
        steps: [
          { update: { type: "tool-call-started", callId: "t1", toolCall: { type: "shell", args: {} } } },
          { sleepMs: 150 },
          { update: { type: "tool-call-completed", callId: "t1", toolCall: { type: "shell", args: {} } } },
          { untilSteers: 1 },
          { sleepMs: 100 },
          text("first answer"),
        ],
      },
      { steps: [text("follow-up answer")] },
    ],
    steerAcks: [{ ack: "revert_to_followup" }],
  });
  s.send(run("go"));
  await s.until((f) => f.some((x) => x.ev === "tool"));
  s.send({ op: "steer", prompt: "later please" });
  const frames = await s.turns(2);
  assert.deepEqual(evs(frames), ["ready", "tool", "tool", "text", "turn", "steered", "text", "turn"]);
  const sends = s.calls().filter((c) => c.call === "send");
  assert.equal(sends.length, 2);
  assert.equal(sends[1].message, "later please");
  assert.equal(s.calls().filter((c) => c.call === "steer").length, 1, "never steered natively again");
  const folder = readFileSync(path.join(dir, "state", "by-agent", "agent-1"), "utf8");
  const receipt = JSON.parse(readFileSync(path.join(folder, ".tessarin-user-receipt.json"), "utf8"));
  assert.equal(receipt.wirePrompt, "later please");
  assert.equal(receipt.nativeSteers, undefined);
  await s.close();
});

test("a steer during plain text cuts the run short and continues as one turn", async () => {
  const s = new Shim(install(), {
    turns: [{ steps: [text("part"), { checkpoint: true }, { untilCancel: true }] }, { steps: [text("answer")] }],
  });
  s.send(run("go"));
  await s.until((f) => f.some((x) => x.ev === "text"));
  s.send({ op: "steer", prompt: "change course" });
  const frames = await s.turns(1);
  assert.deepEqual(evs(frames), ["ready", "text", "steered", "text", "turn"]);
  assert.equal(frames[3].text, "answer");
  const sends = s.calls().filter((c) => c.call === "send");
  assert.equal(sends[1].message, "change course");
  await s.close();
});

test("native-only steering: A alone, then B and C on B's model", async () => {
  const s = new Shim(
    install(),
    { turns: [{ steps: [text("one")] }, { steps: [text("two")] }, { steps: [text("three")] }] },
    { env: { TESSARIN_CURSOR_NATIVE_STEER_ONLY: "1" } },
  );
  s.send(run("first"));
  await s.turns(1);
  s.send({ op: "steer", prompt: "A" });
  s.send({ op: "steer", prompt: "B", reconfigure: true, model: "fast", modelOptions: {} });
  s.send({ op: "steer", prompt: "C" });
  const frames = await s.turns(3);
  assert.deepEqual(evs(frames).filter((e) => e === "steered" || e === "turn"), ["turn", "steered", "turn", "steered", "steered", "turn"]);
  const sends = s.calls().filter((c) => c.call === "send");
  assert.equal(sends[1].message, "A");
  assert.equal(sends[1].model, null);
  assert.ok(sends[2].message.startsWith("These user messages arrived together"));
  assert.deepEqual(JSON.parse(sends[2].message.split("\n")[1]), ["B", "C"]);
  assert.deepEqual(sends[2].model, { id: "fast" });
  await s.close();
});

test("stop ends the turn only; idle stop answers at once; interrupt cancels for good", async () => {
  const s = new Shim(install(), {
    turns: [{ steps: [text("x"), { untilCancel: true }] }, { steps: [{ untilCancel: true }] }, { steps: [text("never")] }],
  });
  s.send(run("go"));
  await s.until((f) => f.some((x) => x.ev === "text"));
  s.send({ op: "stop" });
  await s.turns(1);
  assert.deepEqual(s.frames.at(-1), { ev: "turn", status: "cancelled" });
  s.send({ op: "stop" });
  await s.turns(2);
  assert.deepEqual(s.frames.at(-1), { ev: "turn", status: "cancelled" });
  s.send({ op: "user", prompt: "again" });
  await s.until(() => s.calls().filter((c) => c.call === "send").length === 2);
  s.send({ op: "interrupt" });
  await s.turns(3);
  s.send({ op: "user", prompt: "later" });
  await s.turns(4);
  assert.deepEqual(s.frames.filter((f) => f.ev === "turn").map((f) => f.status), ["cancelled", "cancelled", "cancelled", "cancelled"]);
  assert.equal(s.calls().filter((c) => c.call === "send").length, 2, "an interrupted shim sends nothing more");
  await s.close();
});

test("a stop while the made agent waits for the engine's go sends no prompt and keeps the agent", async () => {
  const s = new Shim(install(), { turns: [{ steps: [text("again's reply")] }] });
  s.send(run("first", { awaitGo: true }));
  await s.until((f) => f.some((x) => x.ev === "made"), "the made frame");
  s.send({ op: "stop" });
  await s.turns(1);
  assert.deepEqual(s.frames.at(-1), { ev: "turn", status: "cancelled" });
  s.send({ op: "go" });
  s.send({ op: "user", prompt: "again" });
  await s.turns(2);
  assert.equal(s.frames.filter((f) => f.ev === "turn").at(-1).status, "finished");
  const sent = s.calls().filter((c) => c.call === "send").map((c) => JSON.stringify(c.message));
  assert.equal(sent.length, 1, sent.join("\n"));
  assert.match(sent[0], /again/);
  assert.doesNotMatch(sent[0], /first/);
  await s.close();
});

test("silence, transport failures and results", async () => {
  const s = new Shim(install(), {
    turns: [
      { steps: [{ sleepMs: 2000 }] },
      { steps: [text("Error: ConnectError: [unavailable] gone\n    at x (y.js:1:1)\n")] },
      { steps: [], result: { result: "from the result" } },
      { steps: [], result: { status: "error", error: { message: "API key invalid" } } },
    ],
  });
  s.send(run("a", { silenceTimeoutMs: 400 }));
  await s.turns(1);
  assert.deepEqual(s.frames.at(-1), {
    ev: "turn",
    status: "error",
    error: "Cursor sent nothing back for 1 seconds after the message went out, so the turn was abandoned. Send it again to retry.",
  });
  s.send({ op: "user", prompt: "b" });
  await s.turns(2);
  assert.deepEqual(s.frames.at(-1), { ev: "turn", status: "error", error: "Error: ConnectError: [unavailable] gone" });
  s.send({ op: "user", prompt: "c" });
  await s.turns(3);
  assert.deepEqual(s.frames.slice(-2), [{ ev: "text", text: "from the result" }, { ev: "turn", status: "finished" }]);
  s.send({ op: "user", prompt: "d" });
  await s.turns(4);
  assert.equal(s.frames.at(-1).status, "error");
  assert.match(s.frames.at(-1).error, /^API key invalid \[requestId=req-3\] — connect Cursor/);
  await s.close();
});

test("bad lines are ignored and a stop while idle gives exactly one turn frame", async () => {
  const s = new Shim(install(), { turns: [{ steps: [] }] });
  s.send("{");
  s.send("[1,2]");
  s.send({ op: "dance" });
  s.send(run("a"));
  await s.turns(1);
  s.send({ op: "stop" });
  await s.turns(2);
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(evs(s.frames), ["ready", "turn", "turn"]);
  await s.close();
});

test("receipts: a lost prompt comes back as history, a foreign receipt fails the turn", async () => {
  const dir = install();
  // First run: the prompt is sent but never saved (no checkpoint).
  const first = new Shim(dir, { turns: [{ steps: [{ untilCancel: true }] }] });
  first.send(run("lost words"));
  await first.until((f) => f.some((x) => x.ev === "ready"));
  first.send({ op: "interrupt" });
  await first.turns(1);
  await first.close();
  const folder = readFileSync(path.join(dir, "state", "by-agent", "agent-1"), "utf8");
  const receipt = JSON.parse(readFileSync(path.join(folder, ".tessarin-user-receipt.json"), "utf8"));
  assert.deepEqual(receipt, { version: 1, agentId: "agent-1", beforeUserCount: 0, wirePrompt: "lost words", messages: ["lost words"] });
  // The conversation was saved once, without the lost prompt.
  writeFileSync(path.join(folder, "agent-agent-1.json"), JSON.stringify({ agentId: "agent-1", cwd: dir, latestCheckpoint: "cp" }));
  const second = new Shim(dir, { turns: [{ steps: [] }], savedUserTexts: ["older"] });
  second.send(run("next", { resume: "agent-1" }));
  await second.turns(1);
  await second.close();
  const sent = second.calls().find((c) => c.call === "send").message;
  assert.ok(sent.startsWith("The following JSON contains prior user messages from interrupted turns"));
  assert.deepEqual(JSON.parse(sent.split("\n")[1]), { interruptedUserMessages: ["lost words"], currentUserMessage: "next" });
  // A receipt of another agent is refused rather than dropped.
  writeFileSync(path.join(folder, ".tessarin-user-receipt.json"), JSON.stringify({ ...receipt, agentId: "other" }));
  const third = new Shim(dir, { turns: [{ steps: [] }] });
  third.send(run("more", { resume: "agent-1" }));
  await third.turns(1);
  assert.deepEqual(third.frames.at(-1), {
    ev: "turn",
    status: "error",
    error: "Cursor interrupted-message receipt is invalid; refusing to lose conversation context",
  });
  await third.close();
});

test("owner markers: a live owner with a live parent refuses, a dead parent's orphan is waited for, a reused pid is dead", async () => {
  const dir = install();
  const folder = path.join(dir, "state", "agents", "fixed");
  mkdirSync(folder, { recursive: true });
  const owner = path.join(folder, ".tessarin-owner.json");
  // This test process is alive, and so is its parent.
  writeFileSync(owner, JSON.stringify({ pid: process.pid, parentPid: process.ppid }));
  const refused = new Shim(dir, { turns: [{ steps: [] }] });
  refused.send(run("a", { storeDir: folder }));
  await refused.until((f) => f.some((x) => x.ev === "fatal"));
  assert.equal(refused.frames[0].message, "This Cursor conversation is still running in another process. Stop that run before retrying.");
  assert.equal(await refused.exited, 1);

  // Same pid, but a different start time: a reused pid counts as dead.
  writeFileSync(owner, JSON.stringify({ pid: process.pid, parentPid: process.ppid, startTime: "1" }));
  const reused = new Shim(dir, { turns: [{ steps: [] }] });
  reused.send(run("b", { storeDir: folder }));
  await reused.turns(1);
  await reused.close();

  // A live owner whose parent is gone: the shim waits up to 3.5 s for it.
  const orphan = spawn(process.execPath, ["-e", "setTimeout(() => {}, 600)"]);
  const dead = spawn(process.execPath, ["-e", ""]);
  await new Promise((r) => dead.on("exit", r));
  writeFileSync(owner, JSON.stringify({ pid: orphan.pid, parentPid: dead.pid }));
  const started = Date.now();
  const waiting = new Shim(dir, { turns: [{ steps: [] }] });
  waiting.send(run("c", { storeDir: folder }));
  await waiting.turns(1);
  assert.ok(Date.now() - started >= 400, "waited for the orphan to go");
  await waiting.close();
});

test("an interrupted run left in the store is repaired before the resume", async () => {
  const dir = install();
  const folder = path.join(dir, "state", "agents", "held");
  mkdirSync(folder, { recursive: true });
  mkdirSync(path.join(dir, "state", "by-agent"));
  writeFileSync(path.join(dir, "state", "by-agent", "ag"), folder + "\n");
  writeFileSync(path.join(folder, "agent-ag.json"), JSON.stringify({ agentId: "ag", status: "running", activeRunId: "r1", cwd: dir }));
  writeFileSync(path.join(folder, "run-ag-r1.json"), JSON.stringify({ agentId: "ag", runId: "r1", status: "running", latestCheckpointRef: "cp9" }));
  const s = new Shim(dir, { turns: [{ steps: [] }] });
  s.send(run("go on", { resume: "ag" }));
  await s.turns(1);
  await s.close();
  const runUpdate = s.calls().find((c) => c.call === "runs.update").run;
  assert.equal(runUpdate.status, "cancelled");
  assert.equal(runUpdate.error, "The previous Tessarin process stopped before completing this turn.");
  const agentUpdate = s.calls().find((c) => c.call === "agents.update").agent;
  assert.equal(agentUpdate.status, "idle");
  assert.equal(agentUpdate.latestCheckpoint, "cp9");
  assert.equal(agentUpdate.activeRunId, undefined);
});

test("start failures: a missing store, and a missing login", async () => {
  const dir = install();
  mkdirSync(path.join(dir, "state", "by-agent"));
  writeFileSync(path.join(dir, "state", "by-agent", "gone"), path.join(dir, "nowhere"));
  const missing = new Shim(dir, {});
  missing.send(run("x", { resume: "gone" }));
  await missing.until((f) => f.some((x) => x.ev === "fatal"));
  assert.equal(missing.frames[0].message, "Cursor conversation storage is missing; restore its state directory before resuming.");
  const unsigned = new Shim(dir, { createErrors: ["boom"] });
  unsigned.send(run("x"));
  await unsigned.until((f) => f.some((x) => x.ev === "fatal"));
  assert.match(unsigned.frames[0].message, /^Cursor is not connected .*\(boom\)$/);
  const keyed = new Shim(dir, { createErrors: ["boom"] }, { env: { CURSOR_API_KEY: "k" } });
  keyed.send(run("x"));
  await keyed.until((f) => f.some((x) => x.ev === "fatal"));
  assert.equal(keyed.frames[0].message, "cursor agent failed to start: boom");
});

test("models and login modes", async () => {
  const dir = install();
  const models = new Shim(dir, {
    models: [
      {
        id: "m1",
        displayName: "M1",
        parameters: [],
        variants: [{ params: [] }, { isDefault: true, isMaxMode: true, params: [{ id: "x", value: "y" }] }, { params: [] }],
        extra: 1,
      },
    ],
  }, { args: ["models"] });
  assert.equal(await models.exited, 0);
  assert.deepEqual(models.frames, [
    { ev: "models", items: [{ id: "m1", displayName: "M1", parameters: [], variants: [{ isDefault: true, isMaxMode: true, params: [{ id: "x", value: "y" }] }] }] },
  ]);
  const failing = new Shim(dir, { modelsError: "nope" }, { args: ["models"] });
  assert.equal(await failing.exited, 1);
  assert.deepEqual(failing.frames, [{ ev: "fatal", message: "cursor model discovery failed: nope" }]);
  const login = new Shim(dir, {}, { args: ["login", path.join(dir, "cred.json")] });
  assert.equal(await login.exited, 0);
  assert.deepEqual(login.frames, [
    { ev: "auth-url", url: "https://cursor.example/login" },
    { ev: "logged-in", email: "user@example.com", expiresAtMs: 1900000000000 },
  ]);
  const noStore = new Shim(dir, {}, { args: ["login"] });
  assert.equal(await noStore.exited, 1);
  assert.deepEqual(noStore.frames, [{ ev: "fatal", message: "login mode needs a store path" }]);
});
