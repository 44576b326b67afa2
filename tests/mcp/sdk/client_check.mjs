// Drives `tessarin-engine mcp` with the MCP client SDK, as agents' own
// clients do: initialize in each supported version and an unknown one, ping,
// tools/list with and without a chat, a tool result, a tool error and an
// unknown tool. Prints "ok" and exits 0 when every check holds; the first
// failed check is printed and exits 1.
//   node client_check.mjs SDK_DIR ENGINE_PROGRAM
// The fake engine's port and token come in TESSARIN_IPC_PORT and
// TESSARIN_IPC_TOKEN.
import { check, loadSdk } from "./sdk.mjs";

const [sdkDir, program] = process.argv.slice(2);
const { Client, StdioClientTransport } = await loadSdk(sdkDir);

const baseEnv = {
  PATH: process.env.PATH,
  HOME: process.env.HOME,
  TESSARIN_IPC_PORT: process.env.TESSARIN_IPC_PORT,
  TESSARIN_IPC_TOKEN: process.env.TESSARIN_IPC_TOKEN,
};

function transport(extra) {
  return new StdioClientTransport({ command: program, args: ["mcp"], env: { ...baseEnv, ...extra }, cwd: process.env.HOME });
}

// The raw handshake in each version, through the SDK's transport.
async function initializeAs(version) {
  const t = transport({});
  const answer = new Promise((resolve) => {
    t.onmessage = resolve;
  });
  await t.start();
  await t.send({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "check", version: "1" } } });
  const message = await answer;
  await t.close();
  return message.result;
}
for (const [asked, answered] of [["2025-06-18", "2025-06-18"], ["2025-03-26", "2025-03-26"], ["2024-11-05", "2024-11-05"], ["1999-01-01", "2025-06-18"]]) {
  const result = await initializeAs(asked);
  check(result.protocolVersion === answered, `initialize ${asked} answered ${result.protocolVersion}`);
  check(result.serverInfo.name === "tessarin" && result.serverInfo.version === "0.4.0", "serverInfo");
  check(Buffer.byteLength(result.instructions, "utf8") === 5858, "instructions length");
}

// Without a chat: the chat's own tools are not offered.
{
  const client = new Client({ name: "check", version: "1" });
  await client.connect(transport({}));
  check(client.getServerVersion().name === "tessarin", "server version");
  check(typeof client.getInstructions() === "string", "instructions");
  await client.ping();
  const { tools } = await client.listTools();
  // 17 chat, device and mesh tools, desktop, the 4 design tools, the 4
  // simulator tools and the 7 automation tools outside a run.
  check(tools.length === 33, `tools without a chat: ${tools.length}`);
  check(tools.some((t) => t.name === "list_automations"), "list_automations listed");
  check(!tools.some((t) => t.name === "report_result"), "report_result only in a run");
  check(!tools.some((t) => t.name === "list_pull_requests"), "list_pull_requests hidden");
  check(!tools.some((t) => t.name === "show_visual"), "show_visual hidden");
  let code = 0;
  try {
    await client.callTool({ name: "list_pull_requests", arguments: {} });
  } catch (e) {
    code = e.code;
  }
  check(code === -32602, `hidden tool answered ${code}`);
  await client.close();
}

// With a chat: a tool result, a tool error, an unknown tool.
{
  const client = new Client({ name: "check", version: "1" });
  await client.connect(transport({ TESSARIN_CHAT_ID: "c1" }));
  const { tools } = await client.listTools();
  check(tools.length === 39, `tools with a chat: ${tools.length}`);
  check(tools.some((t) => t.name === "show_visual"), "show_visual listed with a chat");
  check(tools.at(-1).name === "list_pull_requests" && tools.at(-1).inputSchema.type === "object", "last tool");
  const listed = await client.callTool({ name: "list_pull_requests", arguments: {} });
  check(!listed.isError, "list_pull_requests succeeded");
  check(listed.structuredContent.pullRequests.length === 1 && listed.structuredContent.pullRequests[0].url === "https://github.com/o/r/pull/1", "listed link");
  check(listed.content[0].type === "text" && JSON.parse(listed.content[0].text).pullRequests.length === 1, "text item");
  const refused = await client.callTool({ name: "link_pull_request", arguments: { url: 42 } });
  check(refused.isError === true && refused.content[0].text === "url is required", "tool error");
  let code = 0;
  let message = "";
  try {
    await client.callTool({ name: "no_such_tool", arguments: {} });
  } catch (e) {
    code = e.code;
    message = e.message;
  }
  check(code === -32602 && message.includes("unknown tool: no_such_tool"), `unknown tool: ${code} ${message}`);
  await client.close();
}
console.log("ok");
