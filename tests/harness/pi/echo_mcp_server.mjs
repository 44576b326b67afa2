// A small stdio MCP server for the bridge's tests: "tools/list" offers
// "echo" (and nothing when ECHO_MCP_NO_TOOLS is set, or a result without a
// tools list when ECHO_MCP_BAD_LIST is set); "tools/call" of "echo" returns
// its text, of "fail" an isError result. Every request it gets is appended
// to ECHO_MCP_LOG.
import { appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (process.env.ECHO_MCP_LOG) appendFileSync(process.env.ECHO_MCP_LOG, line + "\n");
  if (message.id === undefined) return;
  switch (message.method) {
    case "initialize":
      return send({ jsonrpc: "2.0", id: message.id, result: { protocolVersion: "2024-11-05", capabilities: { tools: {} }, serverInfo: { name: "echo", version: "1" } } });
    case "tools/list":
      if (process.env.ECHO_MCP_BAD_LIST) return send({ jsonrpc: "2.0", id: message.id, result: {} });
      return send({
        jsonrpc: "2.0",
        id: message.id,
        result: {
          tools: process.env.ECHO_MCP_NO_TOOLS
            ? []
            : [
                { name: "echo", description: "Echoes its text", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
                { name: "fail", description: "Always fails", inputSchema: { type: "object" } },
              ],
        },
      });
    case "tools/call":
      if (message.params.name === "fail")
        return send({ jsonrpc: "2.0", id: message.id, result: { isError: true, content: [{ type: "text", text: "no luck" }, { type: "text", text: "at all" }] } });
      return send({
        jsonrpc: "2.0",
        id: message.id,
        result: { content: [{ type: "text", text: `echoed ${message.params.arguments.text}` }], structuredContent: { n: 1 } },
      });
    default:
      return send({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: `no method ${message.method}` } });
  }
});
