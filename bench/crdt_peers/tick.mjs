// chatdoc_bench's streaming tick on Yjs: TICKS commits, each appending DELTA
// characters to a text nested as a chat message's is (a map in the
// "messages" array whose "parts" array holds a map with the text), with an
// update listener taking each commit's bytes. WARM untimed runs first warm
// the JIT; the figure is the median of RUNS timed ones, each on a fresh
// document. Prints one JSON line.
//
//   node tick.mjs [--ticks=10000] [--delta=10] [--warm=3] [--runs=5]
import { performance } from "node:perf_hooks";
import * as Y from "yjs";

function flag(name, fallback) {
  const prefix = `--${name}=`;
  const arg = process.argv.find((a) => a.startsWith(prefix));
  return arg ? Number(arg.slice(prefix.length)) : fallback;
}

const ticks = Math.max(1, flag("ticks", 10000));
const delta = Math.max(1, flag("delta", 10));
const warm = Math.max(0, flag("warm", 3));
const runs = Math.max(1, flag("runs", 5));

function run() {
  const doc = new Y.Doc();
  doc.clientID = 1;
  const text = new Y.Text();
  doc.transact(() => {
    const msg = new Y.Map();
    doc.getArray("messages").insert(0, [msg]);
    const parts = new Y.Array();
    msg.set("parts", parts);
    const part = new Y.Map();
    parts.insert(0, [part]);
    part.set("text", text);
  });
  let bytes = 0;
  doc.on("update", (update) => {
    bytes += update.length;
  });
  // Made before the clock starts, as chatdoc_bench's are.
  const deltas = [];
  for (let i = 0; i < ticks; ++i) deltas.push(String.fromCharCode(97 + (i % 26)).repeat(delta));
  const start = performance.now();
  for (const d of deltas) doc.transact(() => text.insert(text.length, d));
  const us = (performance.now() - start) * 1000;
  if (text.length !== ticks * delta) throw new Error("yjs: the text differs from the streamed one");
  return { us, bytes };
}

for (let i = 0; i < warm; ++i) run();
const timed = [];
for (let i = 0; i < runs; ++i) timed.push(run());
timed.sort((a, b) => a.us - b.us);
const { us, bytes } = timed[Math.floor(runs / 2)];
const round = (x) => Math.round(x * 1000) / 1000;
console.log(JSON.stringify({ ticks, delta_chars: delta, yjs_us_per_tick: round(us / ticks),
                             yjs_upd_bytes_per_tick: round(bytes / ticks) }));
