// Loads the bridge module with a stand-in for Pi's extension API, fires
// "session_start" (twice when BRIDGE_RESTART is set), calls the registered
// tools as Pi would and prints one JSON line of what happened.
const bridge = (await import(process.argv[2])).default;
const handlers = {};
const tools = new Map();
bridge({
  on: (event, handler) => (handlers[event] = handler),
  registerTool: (tool) => tools.set(tool.name, tool),
});
const outcome = { tools: [], calls: {} };
const settle = async (name, args, signal) => {
  try {
    const result = await tools.get(name).execute("call-1", args, signal);
    return { ok: result };
  } catch (error) {
    return { error: error.message };
  }
};
try {
  await handlers.session_start();
  if (process.env.BRIDGE_RESTART) {
    const pending = settle("tessarin_echo", { text: "slow" });
    await handlers.session_start();
    outcome.calls.before_restart = await pending;
  }
  outcome.tools = [...tools.values()].map((t) => ({ name: t.name, label: t.label, description: t.description }));
  if (tools.has("tessarin_echo")) {
    outcome.calls.echo = await settle("tessarin_echo", { text: "hi" });
    outcome.calls.fail = await settle("tessarin_fail", {});
    const aborted = new AbortController();
    aborted.abort();
    outcome.calls.cancelled = await settle("tessarin_echo", { text: "x" }, aborted.signal);
  }
} catch (error) {
  outcome.start_error = error.message;
}
await handlers.session_shutdown();
outcome.calls.after_shutdown = tools.has("tessarin_echo") ? await settle("tessarin_echo", { text: "late" }) : null;
console.log(JSON.stringify(outcome));
process.exit(0);
