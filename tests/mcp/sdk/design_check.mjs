// The design and HTML page tools through `tessarin-engine mcp` with the MCP
// client SDK, against a real engine whose window is played by the test: a
// design opened, a screenshot as an image item, the console, a page file
// with an image asset shown in the running turn, and a preview. Prints "ok"
// and exits 0 when every check holds; the first failed check is printed and
// exits 1.
//   node design_check.mjs SDK_DIR ENGINE_PROGRAM CHAT CHECKOUT
// The engine's port comes in TESSARIN_IPC_PORT; its token is found in HOME.
import { check, loadSdk } from "./sdk.mjs";

const [sdkDir, program, chat, checkout] = process.argv.slice(2);
const { Client, StdioClientTransport } = await loadSdk(sdkDir);

const env = {
  PATH: process.env.PATH,
  HOME: process.env.HOME,
  TESSARIN_IPC_PORT: process.env.TESSARIN_IPC_PORT,
  TESSARIN_CHAT_ID: chat,
};
const client = new Client({ name: "design-check", version: "1" });
await client.connect(new StdioClientTransport({ command: program, args: ["mcp"], env, cwd: checkout }));
const call = (name, args) => client.callTool({ name, arguments: args });

const opened = await call("design_open", { path: "designs/home.html", viewport: "mobile" });
check(!opened.isError, "design_open: " + JSON.stringify(opened.content));
check(opened.content[0].text.startsWith("Opened designs/home.html in the Design pane."), "open text: " + opened.content[0].text);

const needsPath = await call("design_open", {});
check(needsPath.isError && needsPath.content[0].text === "design_open needs a path, e.g. designs/home.html (or canvas: true)", "needs a path");

const missing = await call("design_open", { path: "designs/none.html" });
check(missing.isError && missing.content[0].text === "designs/none.html does not exist in the checkout", "missing page: " + JSON.stringify(missing.content));

const shot = await call("design_screenshot", { path: "designs/home.html" });
check(!shot.isError, "design_screenshot: " + JSON.stringify(shot.content));
const image = shot.content.find((c) => c.type === "image");
check(image && image.mimeType === "image/png" && image.data === "iVBORw0KGgo=", "image item: " + JSON.stringify(shot.content));
check(shot.content.some((c) => c.type === "text" && c.text === "Screenshot of designs/home.html, 390\u00d7844 px."), "shot text");

const consoleLog = await call("design_console", { clear: true });
check(!consoleLog.isError, "design_console: " + JSON.stringify(consoleLog.content));
check(consoleLog.content[0].text === "Console of designs/home.html since it loaded (1 entries):\n[warn] careful (app.js:3)", "console text: " + consoleLog.content[0].text);

const shown = await call("show_html", { path: "report.html", assets: { "logo.png": "designs/logo.png" }, title: "Report" });
check(!shown.isError, "show_html: " + JSON.stringify(shown.content));
check(shown.structuredContent.page.id.startsWith("h:") && shown.structuredContent.page.title === "Report", "page: " + JSON.stringify(shown.structuredContent));

// The page is a part of the turn's reply in the chat's transcript.
let transcript = "";
for (let i = 0; i < 100 && !transcript.includes("page: Report"); ++i) {
  const read = await call("read_chat", { chat: chat });
  transcript = JSON.stringify(read.structuredContent ?? read.content);
  if (!transcript.includes("page: Report")) await new Promise((r) => setTimeout(r, 50));
}
check(transcript.includes("page: Report"), "the page in the transcript: " + transcript);

const remote = await call("show_html", { html: '<script src="https://cdn.example.com/x.js"></script>', title: "R" });
check(remote.isError && remote.content[0].text.startsWith("This page loads https://cdn.example.com/x.js and pages have no network."), "no network: " + JSON.stringify(remote.content));

const preview = await call("html_preview", { html: "<p>hi</p>", width: 800, appearance: "dark" });
check(!preview.isError, "html_preview: " + JSON.stringify(preview.content));
check(preview.structuredContent.contentHeight === 813, "content height: " + JSON.stringify(preview.structuredContent));
check(preview.content.some((c) => c.type === "image" && c.data === "AAAA"), "preview image");

await client.close();
console.log("ok");
