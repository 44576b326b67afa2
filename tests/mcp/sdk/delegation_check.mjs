// Delegation through `tessarin-engine mcp` with the MCP client SDK, against
// a real engine whose mock agent echoes its prompt: from chat TOP_CHAT, a
// side chat with a first prompt and a wait, a message with a wait, a batch
// with one bad request and the mesh. Prints "ok" and exits 0 when every
// check holds; the first failed check is printed and exits 1.
//   node delegation_check.mjs SDK_DIR ENGINE_PROGRAM TOP_CHAT
// The engine's port comes in TESSARIN_IPC_PORT; its token is found in HOME.
import { check, loadSdk } from "./sdk.mjs";

const [sdkDir, program, top] = process.argv.slice(2);
const { Client, StdioClientTransport } = await loadSdk(sdkDir);

const env = {
  PATH: process.env.PATH,
  HOME: process.env.HOME,
  TESSARIN_IPC_PORT: process.env.TESSARIN_IPC_PORT,
  TESSARIN_CHAT_ID: top,
};
const client = new Client({ name: "delegation-check", version: "1" });
await client.connect(new StdioClientTransport({ command: program, args: ["mcp"], env, cwd: process.env.HOME }));
// A long wait outlasts the SDK's default request timeout of 60 s.
const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 300000 });
  return { ...result, json: result.structuredContent };
};

const made = await call("create_chat", { harness: "mock", prompt: "list the files", wait: true, timeout_secs: 120 });
check(!made.isError, "create_chat: " + JSON.stringify(made.content));
check(made.json.kind === "side" && made.json.parentChatId === top, "a side chat under the caller: " + JSON.stringify(made.json));
check(made.json.turn.outcome === "completed", "first turn completed: " + JSON.stringify(made.json.turn));
check(made.json.turn.replies.some((r) => r.text.includes("list the files")), "the mock's reply: " + JSON.stringify(made.json.turn));

const sent = await call("send_message", { chat: made.json.chatId, text: "now the folders", wait: true, timeout_secs: 120 });
check(!sent.isError && sent.json.sent.delivery === "run", "send_message: " + JSON.stringify(sent.content));
check(sent.json.turn.outcome === "completed" && sent.json.turn.replies.length >= 1, "its turn: " + JSON.stringify(sent.json.turn));
check(!JSON.stringify(sent.json.turn.replies).includes("list the files"), "only the new turn's replies");

const batch = await call("create_chats", { requests: [{ harness: "mock" }, { harness: "mock", sandbox: "danger-full-access" }] });
check(!batch.isError && batch.json.results.length === 2, "create_chats: " + JSON.stringify(batch.content));
check(batch.json.results[0].isError === false, "first request created");
check(batch.json.results[1].isError === true && batch.json.results[1].error.startsWith("sandbox danger-full-access is wider"), "wider sandbox refused: " + JSON.stringify(batch.json.results[1]));

const mesh = await call("mesh", {});
check(!mesh.isError && mesh.json.devices[0].local === true, "mesh: " + JSON.stringify(mesh.content));
await client.close();
console.log("ok");
