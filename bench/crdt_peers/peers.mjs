// crdt_bench's streaming-transcript workload on Loro and Yjs: MSGS messages,
// each a map in the "messages" list whose "parts" list holds one map with a
// text; every text grows by DELTA characters per commit up to CHARS. Prints
// one JSON line: each library's snapshot size and the median of RUNS imports
// of it into a fresh document (Loro's also with a read of the whole value,
// which makes its lazily loaded state materialise).
//
//   node peers.mjs [--msgs=1000] [--chars=2000] [--delta=10] [--runs=5]
import { performance } from "node:perf_hooks";
import { LoroDoc, LoroList, LoroMap, LoroText } from "loro-crdt";
import * as Y from "yjs";

function flag(name, fallback) {
  const prefix = `--${name}=`;
  const arg = process.argv.find((a) => a.startsWith(prefix));
  return arg ? Number(arg.slice(prefix.length)) : fallback;
}

const msgs = flag("msgs", 1000);
const chars = flag("chars", 2000);
const delta = Math.max(1, flag("delta", 10));
const runs = Math.max(1, flag("runs", 5));

// The same prose crdt_bench cycles through.
const prose =
  "The build finished without errors. I updated the parser to accept trailing commas, added " +
  "tests for the empty input case and the nested arrays, and ran the whole suite again. ";
function chunk(at, n) {
  let out = "";
  for (let i = 0; i < n; ++i) out += prose[(at + i) % prose.length];
  return out;
}

function medianMs(run) {
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const start = performance.now();
    run();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

function loro() {
  const doc = new LoroDoc();
  doc.setPeerId(1n);
  const messages = doc.getList("messages");
  for (let m = 0; m < msgs; ++m) {
    const msg = messages.insertContainer(m, new LoroMap());
    const parts = msg.setContainer("parts", new LoroList());
    const part = parts.insertContainer(0, new LoroMap());
    const text = part.setContainer("text", new LoroText());
    doc.commit();
    for (let len = 0; len < chars; len += delta) {
      text.insert(len, chunk(len, Math.min(delta, chars - len)));
      doc.commit();
    }
  }
  const snapshot = doc.export({ mode: "snapshot" });
  let loaded;
  const importMs = medianMs(() => {
    loaded = new LoroDoc();
    loaded.import(snapshot);
  });
  const importJsonMs = medianMs(() => {
    const d = new LoroDoc();
    d.import(snapshot);
    d.toJSON();
  });
  const last = loaded.toJSON().messages[msgs - 1].parts[0].text;
  if (last.length !== chars) throw new Error("loro: the loaded document differs from the original");
  return { loro_import_ms: importMs, loro_import_json_ms: importJsonMs, loro_snapshot_bytes: snapshot.length };
}

function yjs() {
  const doc = new Y.Doc();
  doc.clientID = 1;
  const messages = doc.getArray("messages");
  for (let m = 0; m < msgs; ++m) {
    const text = new Y.Text();
    doc.transact(() => {
      const msg = new Y.Map();
      messages.insert(m, [msg]);
      const parts = new Y.Array();
      msg.set("parts", parts);
      const part = new Y.Map();
      parts.insert(0, [part]);
      part.set("text", text);
    });
    for (let len = 0; len < chars; len += delta) {
      doc.transact(() => text.insert(len, chunk(len, Math.min(delta, chars - len))));
    }
  }
  const snapshot = Y.encodeStateAsUpdate(doc);
  let loaded;
  const importMs = medianMs(() => {
    loaded = new Y.Doc();
    Y.applyUpdate(loaded, snapshot);
  });
  const last = loaded.getArray("messages").get(msgs - 1).get("parts").get(0).get("text").toString();
  if (last.length !== chars) throw new Error("yjs: the loaded document differs from the original");
  return { yjs_import_ms: importMs, yjs_snapshot_bytes: snapshot.length };
}

const round = (x) => Math.round(x * 1000) / 1000;
const out = { msgs, chars, delta, ...loro(), ...yjs() };
for (const k of Object.keys(out)) if (k.endsWith("_ms")) out[k] = round(out[k]);
console.log(JSON.stringify(out));
