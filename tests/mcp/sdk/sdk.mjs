// What the SDK checks share: the client SDK loaded from the pinned install,
// and the check that prints the first failure and exits 1.
import path from "node:path";
import { pathToFileURL } from "node:url";

export async function loadSdk(sdkDir) {
  const load = (p) => import(pathToFileURL(path.join(sdkDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href);
  const { Client } = await load("client/index.js");
  const { StdioClientTransport } = await load("client/stdio.js");
  return { Client, StdioClientTransport };
}

export function check(ok, what) {
  if (!ok) {
    console.log("failed: " + what);
    process.exit(1);
  }
}
