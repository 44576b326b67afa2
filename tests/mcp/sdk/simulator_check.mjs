// The simulator tools through `tessarin-engine mcp` with the MCP client SDK,
// against a real engine running the fake device hub. One step per run, as
// the test turns the user's switches between them (engine refusals come
// with the method name in front, as every engine call error does):
//   off       simulator_list refused with the hub-off text
//   noaccess  simulator_list refused with the agent-access text
//   on        list, open an AVD, a screenshot as an image item, close
// Prints "ok" and exits 0 when every check holds; the first failed check is
// printed and exits 1.
//   node simulator_check.mjs SDK_DIR ENGINE_PROGRAM CHAT STEP
import { check, loadSdk } from "./sdk.mjs";

const [sdkDir, program, chat, step] = process.argv.slice(2);
const { Client, StdioClientTransport } = await loadSdk(sdkDir);

const env = {
  PATH: process.env.PATH,
  HOME: process.env.HOME,
  TESSARIN_IPC_PORT: process.env.TESSARIN_IPC_PORT,
  TESSARIN_CHAT_ID: chat,
};
const client = new Client({ name: "simulator-check", version: "1" });
await client.connect(new StdioClientTransport({ command: program, args: ["mcp"], env }));
const call = (name, args) => client.callTool({ name, arguments: args });
const text = (r) => r.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");

if (step === "off") {
  const r = await call("simulator_list", {});
  check(r.isError && text(r) === "RefreshSimulators: The device hub is off. Turn it on in the Simulators side pane (Set up simulators).",
        "off: " + JSON.stringify(r.content));
} else if (step === "noaccess") {
  const r = await call("simulator_list", {});
  check(r.isError && text(r) === "RefreshSimulators: Agent access to simulators is off. Ask the user to allow it in the Simulators side pane (Set up simulators \u2192 Agent access).",
        "noaccess: " + JSON.stringify(r.content));
} else {
  const listed = await call("simulator_list", { ignored: true });
  check(!listed.isError && text(listed).includes("Tablet_API_34"), "list: " + JSON.stringify(listed.content));
  const noPlatform = await call("simulator_open", { platform: 3 });
  check(noPlatform.isError && text(noPlatform) === "platform is required: ios or android", "platform check");
  const noId = await call("simulator_open", { platform: "android" });
  check(noId.isError && text(noId) === "id is required: an id or name from simulator_list", "id check");
  const opened = await call("simulator_open", { platform: "android", id: "Tablet_API_34" });
  check(!opened.isError && JSON.parse(text(opened)).id === "emulator-5556", "open: " + JSON.stringify(opened.content));
  const shot = await call("simulator_screenshot", { platform: "android", id: "emulator-5556" });
  const image = shot.content.find((c) => c.type === "image");
  check(!shot.isError && image && image.mimeType === "image/png" && image.data.startsWith("iVBORw0KGgo"),
        "screenshot: " + JSON.stringify(shot.content));
  check(shot.content.some((c) => c.type === "text" && JSON.parse(c.text) && Object.keys(JSON.parse(c.text)).length === 0),
        "screenshot text: " + JSON.stringify(shot.content));
  const closed = await call("simulator_close", { platform: "android", id: "emulator-5556" });
  check(!closed.isError && JSON.parse(text(closed)).closed === true, "close: " + JSON.stringify(closed.content));
}
await client.close();
console.log("ok");
