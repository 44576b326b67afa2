// show_visual through `tessarin-engine mcp` with the MCP client SDK, against
// a real engine holding a mock turn open: a visual with a GLB and a PNG
// asset passed by path is test-run and shown in the turn; the file checks
// refuse before the engine is called, a path outside the working folder
// among them. Prints "ok" and exits 0 when every
// check holds; the first failed check is printed and exits 1.
//   node visual_check.mjs SDK_DIR ENGINE_PROGRAM CHAT CHECKOUT
import { check, loadSdk } from "./sdk.mjs";

const [sdkDir, program, chat, checkout] = process.argv.slice(2);
const { Client, StdioClientTransport } = await loadSdk(sdkDir);

const env = {
  PATH: process.env.PATH,
  HOME: process.env.HOME,
  TESSARIN_IPC_PORT: process.env.TESSARIN_IPC_PORT,
  TESSARIN_CHAT_ID: chat,
};
const client = new Client({ name: "visual-check", version: "1" });
await client.connect(new StdioClientTransport({ command: program, args: ["mcp"], env, cwd: checkout }));
const call = (name, args) => client.callTool({ name, arguments: args });

const script = `local s = ui.state { metric = "p95" }
print("ready")
return function()
return ui.column { gap = 16,
ui.tabs { options = { "p95", "p99" }, value = s.metric, on_change = function(v) s.metric = v end },
}
end`;
const shown = await call("show_visual", { script, title: "Latency", assets: { "model.glb": "assets/model.glb", "logo.png": "assets/logo.png" } });
check(!shown.isError, "show_visual: " + JSON.stringify(shown.content));
const visual = shown.structuredContent.visual;
check(visual.id.startsWith("v:") && visual.title === "Latency" && visual.checkedInteractions === 2, "visual: " + JSON.stringify(visual));
check(JSON.stringify(visual.printed) === '["ready"]', "printed: " + JSON.stringify(visual.printed));
check(shown.structuredContent.message.startsWith("Shown to the reader above your reply."), "message");

let transcript = "";
for (let i = 0; i < 100 && !transcript.includes("visual: Latency"); ++i) {
  const read = await call("read_chat", { chat: chat });
  transcript = JSON.stringify(read.structuredContent ?? read.content);
  if (!transcript.includes("visual: Latency")) await new Promise((r) => setTimeout(r, 50));
}
check(transcript.includes("visual: Latency"), "the visual in the transcript: " + transcript);

const cases = [
  [{ "a.png": "assets" }, "asset 'a.png': assets is not a file"],
  [{ "a b.png": "assets/logo.png" }, "asset name 'a b.png' must be a plain file name (letters, digits, '.', '-', '_')"],
  [{ "Logo.png": "assets/logo.png", "logo.png": "assets/logo.png" }, "asset names must differ by more than case ('logo.png')"],
  [{ "big.bin": "assets/big.bin" }, "asset 'big.bin' is over 8 MB"],
];
for (const [assets, text] of cases) {
  const refused = await call("show_visual", { script, title: "T", assets });
  check(refused.isError && refused.content[0].text === text, "refusal " + text + ": " + JSON.stringify(refused.content));
}
// Only files inside the working folder: the engine's own token, a system
// file, a ".." escape and a link pointing out are refused before the
// engine is called; links and ".." that stay inside, and an absolute path
// inside, still work.
const outside = [
  ["leak-token.png", process.env.HOME + "/.tessarin/ipc-token"],
  ["leak-passwd.png", "/etc/passwd"],
  ["leak-dots.png", "../secret.png"],
  ["leak-deep.png", "assets/../../secret.png"],
  ["leak-link.png", "assets/out.png"],
  ["leak-slashes.png", "//etc/passwd"],
];
for (const [name, path] of outside) {
  const refused = await call("show_visual", { script, title: "T", assets: { [name]: path } });
  const text = "asset '" + name + "': " + path + " is outside your working directory.";
  check(refused.isError && refused.content[0].text === text, "outside " + path + ": " + JSON.stringify(refused.content));
}
const inside = await call("show_visual", {
  script, title: "Inside",
  assets: { "alias.png": "assets/alias.png", "dots.png": "assets/../assets/logo.png", "abs.png": checkout + "/assets/logo.png" },
});
check(!inside.isError, "inside: " + JSON.stringify(inside.content));

const missing = await call("show_visual", { script, title: "T", assets: { "m.png": "assets/none.png" } });
check(missing.isError && missing.content[0].text.startsWith("asset 'm.png': can't read assets/none.png"), "missing: " + JSON.stringify(missing.content));

const broken = await call("show_visual", { script: "return function() return ui.canvas { height = 40, draw = function() error('no') end } end", title: "B" });
check(broken.isError && broken.content[0].text.includes("visual script failed: in a canvas draw: visual:1: no"), "broken: " + JSON.stringify(broken.content));

await client.close();
console.log("ok");
