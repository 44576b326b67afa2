// A scripted stand-in for the Cursor shim, for frames on demand. Records
// every line it reads (and a SIGTERM) in FAKE_SHIM_LOG; FAKE_SHIM_MODE picks
// the script:
//   garbled  junk lines around a normal turn
//   fatal    ready, then a fatal frame without a message
//   exit     ready, a line on stderr, then exit code 3 mid-turn
//   deaf     ready, then ignores interrupts and SIGTERM (only SIGKILL ends it)
//   turns    ready and a finished turn; each steer gets steered, a text and a
//            finished turn; a stop gets a cancelled turn
import { appendFileSync } from "node:fs";
import readline from "node:readline";

const mode = process.env.FAKE_SHIM_MODE || "turns";
const log = (text) => process.env.FAKE_SHIM_LOG && appendFileSync(process.env.FAKE_SHIM_LOG, text + "\n");
const out = (frame) => process.stdout.write((typeof frame === "string" ? frame : JSON.stringify(frame)) + "\n");
const ready = () => out({ ev: "ready", agentId: "fake-agent", model: "fake-model" });

if (process.argv[2] === "models") {
  out({ ev: "models", items: [{ id: "fake-model", displayName: "Fake" }] });
  process.exit(0);
}
if (mode === "deaf") {
  process.on("SIGTERM", () => log(`SIGTERM ${Date.now()}`));
  setInterval(() => {}, 1000);
}
const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  log(line);
  const op = JSON.parse(line);
  if (op.op === "run") {
    if (mode === "garbled") {
      out("not json at all");
      out({ ev: "surprise" });
      out("[1]");
      ready();
      out("");
      out({ ev: "text", text: "fine" });
      out({ ev: "usage", input: -5, output: 12.5 });
      out({ ev: "turn", status: "finished" });
    } else if (mode === "fatal") {
      ready();
      out({ ev: "fatal" });
      process.exit(1);
    } else if (mode === "exit") {
      ready();
      process.stderr.write("boom: the shim fell over\n");
      setTimeout(() => process.exit(3), 50);
    } else {
      ready();
      if (mode === "turns") out({ ev: "turn", status: "finished" });
    }
  } else if (op.op === "steer" && mode === "turns") {
    out({ ev: "steered" });
    out({ ev: "text", text: `echo: ${op.prompt}` });
    out({ ev: "turn", status: "finished" });
  } else if (op.op === "stop" && mode === "turns") {
    out({ ev: "turn", status: "cancelled" });
  }
});
lines.on("close", () => {
  if (mode !== "deaf") process.exit(0);
});
