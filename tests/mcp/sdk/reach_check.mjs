// An agent's reach through `tessarin-engine mcp` with the MCP client SDK,
// against a real engine: from chat TOP_CHAT (in the project at PROJECT), a
// chat at "/" is refused with REFUSAL in its text and makes no chat, and
// one in the project is made. Prints "ok" and exits 0 when every check
// holds; the first failed check is printed and exits 1.
//   node reach_check.mjs SDK_DIR ENGINE_PROGRAM TOP_CHAT PROJECT REFUSAL
// The engine's port comes in TESSARIN_IPC_PORT; its token is found in HOME.
import { check, loadSdk } from "./sdk.mjs";

const [sdkDir, program, top, project, refusal] = process.argv.slice(2);
const { Client, StdioClientTransport } = await loadSdk(sdkDir);

const env = {
  PATH: process.env.PATH,
  HOME: process.env.HOME,
  TESSARIN_IPC_PORT: process.env.TESSARIN_IPC_PORT,
  TESSARIN_CHAT_ID: top,
};
const client = new Client({ name: "reach-check", version: "1" });
await client.connect(new StdioClientTransport({ command: program, args: ["mcp"], env, cwd: process.env.HOME }));
const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args });
  return { ...result, json: result.structuredContent };
};
const total = async () => {
  const listed = await call("list_chats", {});
  check(!listed.isError, "list_chats: " + JSON.stringify(listed.content));
  return listed.json.total;
};

const before = await total();
const outside = await call("create_chat", { harness: "mock", cwd: "/" });
check(outside.isError === true, "a chat at / refused: " + JSON.stringify(outside.content));
check(outside.content[0].text.includes(refusal), "with its text: " + JSON.stringify(outside.content));
check((await total()) === before, "no chat made");

const inside = await call("create_chat", { harness: "mock", cwd: project });
check(!inside.isError && inside.json.kind === "side", "a chat in the project: " + JSON.stringify(inside.content));
// The chat list shows a new chat a moment after the engine made it.
let after = await total();
for (let i = 0; i < 300 && after !== before + 1; ++i) {
  await new Promise((done) => setTimeout(done, 100));
  after = await total();
}
check(after === before + 1, "one chat made: " + after);
await client.close();
console.log("ok");
