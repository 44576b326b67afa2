// Offers the engine's MCP tools to Pi for one run: starts the MCP server
// named in TESSARIN_PI_MCP at each session start, lists its tools and
// registers each as a Pi tool that calls it. Changes no Pi setting.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export default function tessarinMcp(pi) {
  const config = JSON.parse(process.env.TESSARIN_PI_MCP);
  let child = null;
  let lines = null;
  let counter = 0;
  const pending = new Map();

  const failAll = (error) => {
    for (const entry of [...pending.values()]) entry.settle(error);
  };

  const close = () => {
    failAll(new Error("Tessarin MCP connection closed"));
    if (lines) lines.close();
    lines = null;
    if (child) child.kill();
    child = null;
  };

  const write = (message) => {
    child.stdin.write(JSON.stringify(message) + "\n");
  };

  const request = (method, params, signal) =>
    new Promise((resolve, reject) => {
      if (!child || !child.stdin.writable) return reject(new Error("Tessarin MCP is not connected"));
      if (signal && signal.aborted) return reject(new Error("Tessarin MCP request cancelled"));
      const id = ++counter;
      const limit = method === "tools/call" ? 660000 : 15000;
      let onAbort = null;
      const entry = {
        settle(error, result) {
          clearTimeout(timer);
          if (signal && onAbort) signal.removeEventListener("abort", onAbort);
          pending.delete(id);
          if (error) reject(error);
          else resolve(result);
        },
      };
      const timer = setTimeout(() => entry.settle(new Error(`Tessarin MCP ${method} timed out`)), limit);
      pending.set(id, entry);
      if (signal) {
        onAbort = () => {
          if (child && child.stdin.writable)
            write({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: id } });
          entry.settle(new Error("Tessarin MCP request cancelled"));
        };
        signal.addEventListener("abort", onAbort, { once: true });
      }
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n", (error) => {
        if (error && pending.has(id)) entry.settle(error);
      });
    });

  const connect = async () => {
    close();
    const server = spawn(config.command, config.args ?? [], {
      env: { ...process.env, ...(config.env ?? {}) },
      stdio: ["pipe", "pipe", "inherit"],
    });
    child = server;
    const mine = (handler) => (...args) => {
      if (child === server) handler(...args);
    };
    server.on("error", mine((error) => failAll(error)));
    server.stdin.on("error", mine((error) => failAll(error)));
    server.on("exit", mine(() => failAll(new Error("Tessarin MCP server exited"))));
    lines = createInterface({ input: server.stdout });
    lines.on("line", (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      const entry = message && pending.get(message.id);
      if (!entry) return;
      if (message.error) entry.settle(new Error(message.error.message));
      else entry.settle(null, message.result);
    });
    await request("initialize", {
      protocolVersion: "2024-11-05",
      capabilities: {},
      clientInfo: { name: "tessarin-pi", version: "1" },
    });
    write({ jsonrpc: "2.0", method: "notifications/initialized" });
    const listed = await request("tools/list", {});
    if (!listed || !Array.isArray(listed.tools)) throw new Error("Tessarin MCP tools/list returned no tools");
    for (const tool of listed.tools) {
      pi.registerTool({
        name: `${config.name}_${tool.name}`,
        label: `Tessarin: ${tool.name}`,
        description: tool.description,
        parameters: tool.inputSchema,
        async execute(toolCallId, args, signal) {
          const result = await request("tools/call", { name: tool.name, arguments: args }, signal);
          if (result && result.isError) {
            const texts = (result.content ?? []).filter((c) => c && c.type === "text").map((c) => c.text);
            throw new Error(texts.join("\n") || "Tessarin tool failed");
          }
          return { content: result.content, details: result.structuredContent ?? {} };
        },
      });
    }
  };

  pi.on("session_start", async () => {
    try {
      await connect();
    } catch (error) {
      close();
      throw error;
    }
  });
  pi.on("session_shutdown", () => close());
  process.once("exit", () => close());
}
