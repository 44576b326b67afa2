// A scripted stand-in for Pi in RPC mode, for what the real one will not do
// on demand. FAKE_PI_MODE picks the script: "turn" (the default) echoes each
// prompt as one streamed reply; "hang" starts a turn that only an abort
// ends; "exit" dies in the middle of a turn; "confirm" asks a confirm
// dialog before it replies; "slow-state" never answers get_state.
// FAKE_PI_LOG names a file that receives every line the engine writes.
// As Pi does, it loads each --extension module when it starts, and lists
// the models of the agent folder's models.json when that names any.
import { appendFileSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const args = process.argv.slice(2);
if (args.includes("--version")) {
  console.log(process.env.FAKE_PI_VERSION ?? "1.9.1");
  process.exit(0);
}
const mode = process.env.FAKE_PI_MODE ?? "turn";
const sessionId = process.env.FAKE_PI_SESSION ?? "fake-session";
const sessionDir = process.env.FAKE_PI_SESSION_DIR ?? "/nonexistent";
const send = (frame) => process.stdout.write(JSON.stringify(frame) + "\n");
const reply = (cmd, data, extra = {}) =>
  send({ type: "response", id: cmd.id, command: cmd.type, success: true, ...(data === undefined ? {} : { data }), ...extra });

let streaming = false;
let messages = 0;
let pendingDialog = null;
let abortTurn = null;
let steerArrived = null;

for (let i = args.indexOf("--extension"); i >= 0 && i + 1 < args.length; i = args.indexOf("--extension", i + 2)) {
  const extension = (await import(pathToFileURL(args[i + 1]).href)).default;
  if (typeof extension === "function") extension({ on() {}, registerTool() {} });
}

const listedModels = () => {
  try {
    const file = JSON.parse(readFileSync(`${process.env.PI_CODING_AGENT_DIR}/models.json`, "utf8"));
    const models = Object.entries(file.providers ?? {}).flatMap(([provider, p]) =>
      (p.models ?? []).map((m) => ({ provider, id: m.id, name: m.name ?? m.id })));
    if (models.length > 0) return models;
  } catch {}
  return [{ provider: "fake", id: "fake-model", name: "Fake" }];
};

send({
  type: "fake_started",
  argv: args,
  cwd: process.cwd(),
  agentDir: process.env.PI_CODING_AGENT_DIR ?? null,
  mcp: process.env.TESSARIN_PI_MCP ?? null,
});

const runTurn = async (text) => {
  streaming = true;
  send({ type: "agent_start" });
  send({ type: "message_start", message: { role: "user" } });
  if (mode === "exit") {
    process.stderr.write("fake pi: provider connection lost\n");
    process.exit(3);
  }
  if (mode === "hang") {
    await new Promise((resolve) => (abortTurn = resolve));
    send({ type: "message_end", message: { role: "assistant", stopReason: "aborted", content: [] } });
    streaming = false;
    send({ type: "agent_settled" });
    return;
  }
  let answer = "";
  if (mode === "confirm") {
    answer = await new Promise((resolve) => {
      pendingDialog = resolve;
      send({ type: "extension_ui_request", id: "dialog-1", method: "confirm", title: "Run bash?", message: "ls" });
    });
  }
  send({ type: "message_start", message: { role: "assistant" } });
  if (mode === "steer" || mode === "drop-steer") {
    send({
      type: "message_update",
      message: { role: "assistant", content: [{ type: "text", text: "working" }] },
      assistantMessageEvent: { type: "text_delta", contentIndex: 0, delta: "working" },
    });
    const steer = await new Promise((resolve) => (steerArrived = resolve));
    send({ type: "message_end", message: { role: "assistant", stopReason: "stop", content: [{ type: "text", text: "working" }] } });
    if (mode === "drop-steer") {
      streaming = false;
      send({ type: "agent_settled" });
      return;
    }
    send({ type: "queue_update", steering: [], followUp: [] });
    send({ type: "message_start", message: { role: "user" } });
    send({ type: "message_start", message: { role: "assistant" } });
    text = `steered: ${steer}`;
  }
  const reply_text = `echo: ${text}${answer}`;
  let partial = "";
  for (const piece of [reply_text.slice(0, 3), reply_text.slice(3)]) {
    partial += piece;
    send({
      type: "message_update",
      message: { role: "assistant", content: [{ type: "text", text: partial }] },
      assistantMessageEvent: { type: "text_delta", contentIndex: 0, delta: piece },
    });
  }
  messages += 2;
  send({
    type: "message_end",
    message: {
      role: "assistant",
      stopReason: "stop",
      content: [{ type: "text", text: reply_text }],
      usage: { input: 10, cacheRead: 2, cacheWrite: 0, output: 5 },
    },
  });
  streaming = false;
  send({ type: "agent_settled" });
};

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (process.env.FAKE_PI_LOG) appendFileSync(process.env.FAKE_PI_LOG, line + "\n");
  const cmd = JSON.parse(line);
  switch (cmd.type) {
    case "get_state":
      if (mode === "slow-state" && messages > 0) return;
      return reply(cmd, {
        sessionId,
        sessionFile: `${sessionDir}/${sessionId}.jsonl`,
        isStreaming: streaming,
        isCompacting: false,
        pendingMessageCount: mode === "queued" ? 2 : 0,
        messageCount: messages,
        autoCompactionEnabled: true,
        model: { id: "fake-model", contextWindow: 1000 },
      });
    case "get_commands":
      return reply(cmd, { commands: [{ name: "skill:lint", description: "Lint", source: "skill" }] });
    case "get_available_models":
      return reply(cmd, { models: listedModels() });
    case "get_available_thinking_levels":
      return reply(cmd, { levels: ["off", "low", "high"] });
    case "get_entries":
      return reply(cmd, { entries: [] });
    case "extension_ui_response":
      if (pendingDialog) pendingDialog(cmd.confirmed === true ? " (confirmed)" : " (declined)");
      pendingDialog = null;
      return;
    case "abort":
      reply(cmd);
      if (abortTurn) abortTurn();
      abortTurn = null;
      return;
    case "prompt":
      if (streaming) {
        // Pi lists a steering message before it answers its prompt.
        send({ type: "queue_update", steering: [cmd.message], followUp: [] });
        reply(cmd, { disposition: "queued" });
        if (steerArrived) steerArrived(cmd.message);
        steerArrived = null;
        return;
      }
      reply(cmd, { disposition: "started" });
      messages += 0;
      void runTurn(cmd.message);
      return;
    default:
      return reply(cmd);
  }
});
lines.on("close", () => process.exit(0));
