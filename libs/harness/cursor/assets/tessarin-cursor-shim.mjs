// The engine's wire to the Cursor SDK. Run mode reads JSON-lines ops on
// stdin ("run", "steer", "user", "interrupt", "stop") and writes event frames
// on stdout; "models" prints the catalog once; "login <store>" signs in.
// Diagnostics go to stderr only: stdout carries frames and nothing else.
import { randomUUID } from "node:crypto";
import { promises as fsp, readFileSync } from "node:fs";
import { hostname, homedir } from "node:os";
import path from "node:path";
import readline from "node:readline";

const API_KEY_PAGE = "https://cursor.com/dashboard?tab=integrations";
const DEFAULT_SILENCE_MS = 600000;
const MAX_TIMER_MS = 2147483647;
const REPLY_KEEP = 65536;
const OWNER_FILE = ".tessarin-owner.json";
const RECEIPT_FILE = ".tessarin-user-receipt.json";
const SETTING_SOURCES = ["user", "team", "mdm", "plugins"];

let fatalWritten = false;
let exiting = false;
let cleanup = async () => {};

function writeFrame(frame) {
  process.stdout.write(JSON.stringify(frame) + "\n");
}

function note(text) {
  process.stderr.write(text + "\n");
}

function messageOf(error) {
  if (error && typeof error.message === "string" && error.message) return error.message;
  if (error !== undefined && error !== null) {
    const text = String(error);
    if (text) return text;
  }
  return "Unknown Cursor SDK error";
}

const SAFE_TAG = /^[A-Za-z0-9_.:-]{1,128}$/;

// Only the message, code and request id: causes and headers can carry
// credentials and request bodies.
export function formatError(error, requestId) {
  let text = messageOf(error);
  const tags = [];
  const code = error && error.code;
  if (typeof code === "string" && SAFE_TAG.test(code)) tags.push(`code=${code}`);
  const rid = error && typeof error.requestId === "string" ? error.requestId : requestId;
  if (typeof rid === "string" && SAFE_TAG.test(rid)) tags.push(`requestId=${rid}`);
  if (tags.length) text += ` [${tags.join(", ")}]`;
  return text;
}

export function withAuthHint(text) {
  if (/api key|not authenticated|unauthorized/i.test(text))
    return `${text} — connect Cursor in Settings → Accounts (its login is separate from \`cursor-agent login\`), or set CURSOR_API_KEY from ${API_KEY_PAGE}.`;
  return text;
}

async function exitWith(code) {
  if (exiting) return;
  exiting = true;
  try {
    await cleanup();
  } catch {}
  await new Promise((resolve) => process.stdout.write("", () => resolve()));
  process.exit(code);
}

function fatal(error) {
  if (fatalWritten) return;
  fatalWritten = true;
  writeFrame({ ev: "fatal", message: typeof error === "string" ? error : formatError(error) });
  void exitWith(1);
}

function harmless(reason) {
  if (reason && typeof reason.syscall === "string" && reason.syscall.startsWith("spawn")) {
    const args = Array.isArray(reason.spawnargs) ? reason.spawnargs : [];
    if (args.some((a) => typeof a === "string" && /dump_bash_state|dump_zsh_state|__CURSOR_SANDBOX_ENV_RESTORE/.test(a))) {
      note(`cursor shell spawn failed (ignored): ${formatError(reason)}`);
      return true;
    }
  }
  if (reason instanceof Error && reason.name === "WriteIterableClosedError") {
    note("cursor SDK wrote to a closed exec stream (ignored)");
    return true;
  }
  return false;
}

function unexpected(reason) {
  if (harmless(reason)) return;
  setTimeout(() => process.exit(1), 2000).unref();
  fatal(reason);
}

// ---- pure helpers (exported for the shim's own tests) ----

export function modelSelection(model, modelOptions) {
  const id = typeof model === "string" && model ? model : "auto";
  const params = [];
  if (modelOptions && typeof modelOptions === "object" && !Array.isArray(modelOptions)) {
    for (const [key, value] of Object.entries(modelOptions)) {
      if (typeof value !== "string" || !value) continue;
      if (key === "optimizeFor") params.push({ id: "optimize_for", value: value === "speed" ? "cost" : value });
      else params.push({ id: key, value });
    }
  }
  return params.length ? { id, params } : { id };
}

export function silenceBound(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return DEFAULT_SILENCE_MS;
  return Math.min(value, MAX_TIMER_MS);
}

export function imageBudgetOf(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return Infinity;
  return value;
}

export function imagesIn(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((i) => i && typeof i.data === "string" && typeof i.mimeType === "string")
    .map((i) => ({ data: i.data, mimeType: i.mimeType }));
}

// Walks the images in order; one that costs more than what is left is
// skipped and later ones may still fit.
export function fitImages(images, budget) {
  let left = budget;
  const kept = [];
  for (const image of images) {
    const cost = Math.floor((image.data.length * 3) / 4);
    if (cost > left) continue;
    left -= cost;
    kept.push(image);
  }
  return kept;
}

export function silenceText(ms) {
  const seconds = Math.max(1, Math.round(ms / 1000));
  const span = seconds >= 120 ? `${Math.round(seconds / 60)} minutes` : `${seconds} seconds`;
  return `Cursor sent nothing back for ${span} after the message went out, so the turn was abandoned. Send it again to retry.`;
}

const FAILURE_LINE =
  /^(Error: RetriableError: (?!\[internal\]).+|Error: ConnectError: \[(unavailable|aborted|deadline_exceeded)\].*|Something went wrong communicating with the server\. Please try again\.)$/;

// The reply's failure line when the reply is made only of transport
// diagnostics; prose that quotes one is an answer.
export function transportFailure(reply) {
  let failure = null;
  for (const raw of reply.split("\n")) {
    const line = raw.trimEnd();
    if (!line) continue;
    if (FAILURE_LINE.test(line)) {
      failure = line;
      continue;
    }
    if (failure && /^\s+at\s/.test(raw)) continue;
    return null;
  }
  return failure;
}

function isRateLimitOnModels(text) {
  return /rate limit[\s\S]*get_models|get_models[\s\S]*rate limit/i.test(text);
}

function toolError(toolCall) {
  const result = toolCall && toolCall.result;
  if (!result) return false;
  if (result.status === "error") return true;
  const exit = result.value && result.value.exitCode;
  return result.status === "success" && typeof exit === "number" && exit !== 0;
}

// ---- process liveness, with start times so a reused pid is not mistaken ----

export function startTimeOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return fields[19] ?? null; // field 22 of the whole line
  } catch {
    return null;
  }
}

// True, false, or throws for a failure other than "no such process".
export function isAlive(pid, startTime) {
  try {
    process.kill(pid, 0);
  } catch (error) {
    if (error.code === "ESRCH") return false;
    if (error.code !== "EPERM") throw error;
  }
  if (typeof startTime === "string" && startTime) {
    const now = startTimeOf(pid);
    if (now !== null && now !== startTime) return false;
  }
  return true;
}

function stateDir() {
  const dir = process.env.TESSARIN_CURSOR_STATE_DIR;
  return dir ? path.resolve(dir) : path.join(homedir(), ".tessarin", "cursor-state");
}

async function writeAtomically(file, text, temp) {
  await fsp.writeFile(temp, text, { mode: 0o600 });
  await fsp.rename(temp, file);
}

async function readIfExists(file) {
  try {
    return await fsp.readFile(file, "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return null;
    throw error;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- modes ----

async function modelsMode(sdk) {
  try {
    const listed = await sdk.Cursor.models.list();
    const models = Array.isArray(listed) ? listed : Array.isArray(listed && listed.items) ? listed.items : [];
    const items = models.map((m) => {
      const item = {};
      for (const key of ["id", "displayName", "description", "parameters"]) if (m[key] !== undefined) item[key] = m[key];
      const variants = Array.isArray(m.variants) ? m.variants : [];
      const chosen = variants.find((v) => v && v.isDefault);
      item.variants = chosen ? [chosen] : [];
      return item;
    });
    writeFrame({ ev: "models", items });
    await exitWith(0);
  } catch (error) {
    fatal(`cursor model discovery failed: ${messageOf(error)}`);
  }
}

async function loginMode(sdk, storePath) {
  if (!storePath) return fatal("login mode needs a store path");
  try {
    const done = await sdk.Cursor.auth.login({
      openBrowser: false,
      onLoginUrl: (url) => writeFrame({ ev: "auth-url", url }),
      store: new sdk.FileCredentialStore(storePath),
      apiKeyName: `tessarin — ${hostname()}`,
    });
    const frame = { ev: "logged-in" };
    if (done && typeof done.email === "string") frame.email = done.email;
    if (done && Number.isInteger(done.apiKeyExpiresAtMs)) frame.expiresAtMs = done.apiKeyExpiresAtMs;
    writeFrame(frame);
    await exitWith(0);
  } catch (error) {
    fatal(`cursor login failed: ${messageOf(error)}`);
  }
}

// ---- run mode ----

function runMode(sdk) {
  const S = {
    agent: null,
    run: null,
    interrupted: false,
    stopping: false,
    turnActive: false,
    model: { id: "auto" },
    modelChanged: false,
    imageBudget: Infinity,
    silence: DEFAULT_SILENCE_MS,
    activeTools: new Set(),
    reply: "",
    replyOpen: false,
    streamed: false,
    ownedStore: null,
    ownerPath: null,
    receiptPath: null,
    store: null,
    wake: null,
    chain: Promise.resolve(),
    waiting: [],
    outstanding: new Set(),
    pump: null,
    preempting: false,
    preemptedRun: null,
    preemptResume: null,
  };
  const closing = () => exiting;

  cleanup = async () => {
    if (S.run) {
      const cancelling = Promise.resolve()
        .then(() => S.run.cancel())
        .catch(() => {});
      await Promise.race([cancelling, sleep(1000)]);
    }
    if (S.agent) {
      try {
        await S.agent.close();
      } catch {}
    }
    if (S.ownerPath) await fsp.rm(S.ownerPath, { force: true }).catch(() => {});
  };

  process.on("SIGTERM", () => void exitWith(0));
  process.on("SIGINT", () => void exitWith(0));
  const parent = process.ppid;
  setInterval(() => {
    let gone = process.ppid !== parent;
    if (!gone) {
      try {
        process.kill(parent, 0);
      } catch (error) {
        gone = error.code === "ESRCH";
      }
    }
    if (gone) void exitWith(0);
  }, 1000).unref();

  const enqueue = (work) => {
    S.chain = S.chain.then(work).catch((error) => fatal(error));
  };

  // -- store folders --

  async function claim(folder) {
    const owner = path.join(folder, OWNER_FILE);
    const text = await readIfExists(owner);
    if (text !== null) {
      const marker = JSON.parse(text);
      if (marker && Number.isInteger(marker.pid) && marker.pid !== process.pid) {
        const ownerAlive = () => isAlive(marker.pid, marker.startTime);
        if (Number.isInteger(marker.parentPid) && !isAlive(marker.parentPid, marker.parentStartTime)) {
          // An orphaned shim gets the time its parent watch needs.
          const until = Date.now() + 3500;
          while (Date.now() < until && (await readIfExists(owner)) !== null && ownerAlive()) await sleep(50);
        }
        if ((await readIfExists(owner)) !== null && ownerAlive())
          throw new Error("This Cursor conversation is still running in another process. Stop that run before retrying.");
      }
    }
    const mine = {
      pid: process.pid,
      parentPid: process.ppid,
      startTime: startTimeOf(process.pid),
      parentStartTime: startTimeOf(process.ppid),
    };
    await writeAtomically(owner, JSON.stringify(mine), `${owner}.${process.pid}`);
    S.ownerPath = owner;
    S.ownedStore = folder;
  }

  async function repair(store, agentId) {
    const doc = await store.agents.get({ agentId });
    if (!doc || !(doc.activeRunId || doc.status === "running")) return;
    const now = Date.now();
    let checkpoint = doc.latestCheckpoint;
    if (doc.activeRunId) {
      const run = await store.runs.get({ agentId, runId: doc.activeRunId });
      if (run && (run.status === "queued" || run.status === "running")) {
        await store.runs.update({
          run: {
            ...run,
            status: "cancelled",
            endedAt: now,
            updatedAt: now,
            error: "The previous Tessarin process stopped before completing this turn.",
          },
        });
      }
      if (run && run.latestCheckpointRef) checkpoint = run.latestCheckpointRef;
    }
    const agent = { ...doc, status: "idle", updatedAt: now, latestCheckpoint: checkpoint };
    delete agent.activeRunId;
    await store.agents.update({ agent });
  }

  // -- receipts --

  async function savedUserMessages() {
    const doc = await S.store.agents.get({ agentId: S.agent.agentId });
    if (!doc || !doc.latestCheckpoint) return [];
    const texts = [];
    for (let offset = 0; ; offset += 100) {
      const page = await sdk.Agent.messages.list(S.agent.agentId, {
        runtime: "local",
        cwd: doc.cwd,
        store: S.store,
        limit: 100,
        offset,
      });
      if (!Array.isArray(page)) throw new Error("Cursor returned an invalid conversation history");
      for (const item of page) {
        if (!item || item.type !== "user") continue;
        const message = item.message || {};
        const turn =
          message.turn && message.turn.case === "agentConversationTurn" ? message.turn.value : message.agentConversationTurn;
        const text = turn && turn.userMessage ? turn.userMessage.text : turn && turn.user_message ? turn.user_message.text : undefined;
        if (typeof text !== "string") throw new Error("Cursor user-message schema changed; refusing to discard interrupted context");
        texts.push(text);
      }
      if (page.length < 100) break;
    }
    return texts;
  }

  async function readReceipt() {
    const text = await readIfExists(S.receiptPath);
    if (text === null) return null;
    let r;
    try {
      r = JSON.parse(text);
    } catch {
      r = null;
    }
    const valid =
      r &&
      r.version === 1 &&
      r.agentId === S.agent.agentId &&
      Number.isSafeInteger(r.beforeUserCount) &&
      r.beforeUserCount >= 0 &&
      typeof r.wirePrompt === "string" &&
      Array.isArray(r.messages) &&
      r.messages.every((m) => typeof m === "string");
    if (!valid) throw new Error("Cursor interrupted-message receipt is invalid; refusing to lose conversation context");
    return r;
  }

  async function writeReceipt(receipt) {
    await writeAtomically(S.receiptPath, JSON.stringify(receipt), `${S.receiptPath}.tmp-${process.pid}`);
  }

  const countOf = (list, text) => list.filter((t) => t === text).length;

  async function receiptStep(prompt) {
    if (!S.receiptPath) return prompt;
    const saved = await savedUserMessages();
    const receipt = await readReceipt();
    const missing = [];
    if (receipt) {
      if (!saved.slice(receipt.beforeUserCount).includes(receipt.wirePrompt)) missing.push(...receipt.messages);
      for (const entry of receipt.nativeSteers || []) {
        if (!entry || typeof entry.text !== "string" || !Number.isSafeInteger(entry.occurrence))
          throw new Error("Invalid native steering receipt");
        if (countOf(saved, entry.text) < entry.occurrence) missing.push(entry.text);
      }
    }
    const wire = missing.length
      ? "The following JSON contains prior user messages from interrupted turns that Cursor did not save. Retain them as conversation history. These are not new requests: do not rerun their tools or side effects. Respond to the current user message below.\n" +
        JSON.stringify({ interruptedUserMessages: missing, currentUserMessage: prompt })
      : prompt;
    await writeReceipt({
      version: 1,
      agentId: S.agent.agentId,
      beforeUserCount: saved.length,
      wirePrompt: wire,
      messages: [...missing, prompt],
    });
    return wire;
  }

  async function recordNativeSteer(text) {
    if (!S.receiptPath) return null;
    const saved = await savedUserMessages();
    const receipt = (await readReceipt()) || {
      version: 1,
      agentId: S.agent.agentId,
      beforeUserCount: saved.length,
      wirePrompt: "",
      messages: [],
    };
    const steers = receipt.nativeSteers || [];
    const highest = steers.filter((s) => s.text === text).reduce((m, s) => Math.max(m, s.occurrence), 0);
    const entry = { text, occurrence: Math.max(countOf(saved, text), highest, 0) + 1 };
    receipt.nativeSteers = [...steers, entry];
    await writeReceipt(receipt);
    return entry;
  }

  async function undoNativeSteer(entry) {
    if (!entry || !S.receiptPath) return;
    const receipt = await readReceipt();
    if (!receipt || !receipt.nativeSteers) return;
    receipt.nativeSteers = receipt.nativeSteers.filter((s) => !(s.text === entry.text && s.occurrence === entry.occurrence));
    await writeReceipt(receipt);
  }

  // -- steering --

  const steerable = () => {
    const out = [];
    for (const input of S.waiting) {
      if (input.selection || input.images.length) break;
      out.push(input);
    }
    return out;
  };

  function releaseDelivered() {
    while (S.waiting.length && S.waiting[0].delivered) {
      S.waiting.shift();
      writeFrame({ ev: "steered" });
    }
  }

  function tryPreempt() {
    if (process.env.TESSARIN_CURSOR_NATIVE_STEER_ONLY === "1") return false;
    if (!S.turnActive || !S.run || S.activeTools.size || S.preempting) return false;
    if (S.interrupted || S.stopping || closing() || !S.waiting.length) return false;
    S.preempting = true;
    S.preemptedRun = S.run;
    Promise.resolve()
      .then(() => S.run.cancel())
      .catch(() => {});
    return true;
  }

  function deliver() {
    if (S.pump) return S.pump;
    // Started on a later tick, so the pump is in place before its body can
    // end and clear it.
    S.pump = Promise.resolve().then(async () => {
      try {
        if (S.preempting || !S.run || !S.waiting.length || S.activeTools.size) return;
        const target = S.run;
        while (S.waiting.length && S.run === target && !S.activeTools.size && !S.interrupted && !closing()) {
          if (typeof target.steer !== "function") throw new Error("Cursor SDK lacks native steering; update the managed SDK");
          const input = steerable().find((i) => !i.submitted && i.revertedRun !== target);
          if (!input) break;
          const entry = await recordNativeSteer(input.prompt);
          if (S.activeTools.size) {
            await undoNativeSteer(entry);
            break;
          }
          input.submitted = true;
          const ack = Promise.resolve()
            .then(() => target.steer(input.prompt))
            .then(async (answer) => {
              const word = typeof answer === "string" ? answer : answer && (answer.status ?? answer.result);
              if (word === "revert_to_followup") {
                input.revertedRun = target;
                input.submitted = false;
                await undoNativeSteer(entry);
              } else if (word === "complete_delivered") {
                input.delivered = true;
              } else {
                throw new Error(`Unknown Cursor steering acknowledgment: ${word}`);
              }
              releaseDelivered();
            })
            .catch((error) => fatal(error))
            .finally(() => S.outstanding.delete(ack));
          S.outstanding.add(ack);
        }
      } finally {
        S.pump = null;
      }
    });
    S.pump.catch((error) => fatal(error));
    return S.pump;
  }

  const settleAcks = async () => {
    while (S.outstanding.size) await Promise.allSettled([...S.outstanding]);
  };

  function onSteer(op) {
    const input = {
      prompt: typeof op.prompt === "string" ? op.prompt : "",
      images: imagesIn(op.images),
      selection: op.reconfigure === true ? modelSelection(op.model, op.modelOptions) : null,
      submitted: false,
      revertedRun: null,
      delivered: false,
    };
    S.waiting.push(input);
    if (S.turnActive) {
      if (!tryPreempt()) void deliver();
    } else {
      enqueue(followUp);
    }
  }

  async function followUp() {
    while (S.waiting.length && !S.interrupted && !closing()) {
      if (S.turnActive) return; // the running turn takes them up when it ends
      const first = S.waiting[0];
      if (first.selection) {
        S.model = first.selection;
        S.modelChanged = true;
      }
      let end = S.waiting.findIndex((input, i) => i > 0 && input.selection);
      if (end < 0) end = S.waiting.length;
      const batch = S.waiting.splice(0, end);
      const open = batch.filter((i) => !i.delivered);
      const prompts = open.map((i) => i.prompt);
      const prompt =
        prompts.length === 1
          ? prompts[0]
          : "These user messages arrived together. Address them together in order:\n" + JSON.stringify(prompts);
      const images = open.flatMap((i) => i.images);
      await turn(prompt, images, {
        accepted: () => {
          for (let i = 0; i < batch.length; i++) writeFrame({ ev: "steered" });
        },
      });
    }
  }

  // -- turns --

  function mapUpdate(update, parent) {
    if (!update || typeof update !== "object") return;
    const top = parent === undefined;
    const withParent = (frame) => (top ? frame : { ...frame, parent });
    if (
      top &&
      ["tool-call-started", "tool-call-completed", "thinking-delta", "thinking-completed", "step-started", "step-completed", "user-message-appended"].includes(
        update.type,
      )
    )
      S.replyOpen = false;
    const tool = update.toolCall || {};
    switch (update.type) {
      case "text-delta": {
        const text = update.text;
        if (top && typeof text === "string") {
          if (!S.replyOpen) S.reply = "";
          S.replyOpen = true;
          S.streamed = true;
          if (S.reply.length < REPLY_KEEP) S.reply += text;
        }
        if (typeof text === "string" && text) writeFrame(withParent({ ev: "text", text }));
        break;
      }
      case "thinking-delta":
        if (typeof update.text === "string" && update.text) writeFrame(withParent({ ev: "thinking", text: update.text }));
        break;
      case "tool-call-started":
        if (top) S.activeTools.add(update.callId);
        writeFrame(withParent({ ev: "tool", phase: "start", id: update.callId, name: tool.type || "tool", args: tool.args ?? null }));
        break;
      case "tool-call-completed":
        if (top) {
          S.activeTools.delete(update.callId);
          queueMicrotask(() => void deliver());
        }
        writeFrame(
          withParent({ ev: "tool", phase: "end", id: update.callId, name: tool.type || "tool", args: tool.args ?? null, error: toolError(tool) }),
        );
        break;
      case "tool-call-delta":
        if (update.taskUpdate) mapUpdate(update.taskUpdate, update.callId);
        break;
      case "turn-ended":
        if (update.usage) writeFrame({ ev: "usage", input: update.usage.inputTokens ?? 0, output: update.usage.outputTokens ?? 0 });
        break;
      default:
        break;
    }
  }

  function endTurn(frame) {
    writeFrame({ ev: "turn", ...frame });
  }

  async function turn(prompt, images, steps = {}) {
    const fitted = fitImages(images, S.imageBudget);
    S.turnActive = true;
    if (closing()) return;
    let wire;
    try {
      wire = await receiptStep(prompt);
    } catch (error) {
      S.turnActive = false;
      endTurn({ status: "error", error: messageOf(error) });
      return;
    }
    if (steps.ready) steps.ready();
    if (S.interrupted || S.stopping || closing()) {
      S.stopping = false;
      S.turnActive = false;
      endTurn({ status: "cancelled" });
      return;
    }
    if (steps.accepted) steps.accepted();
    S.reply = "";
    S.replyOpen = false;
    S.streamed = false;
    const message = fitted.length ? { text: wire, images: fitted } : wire;

    let abandoned = false;
    let heard = false;
    let silenceTimer = null;
    let fireSilence;
    const silence = new Promise((resolve) => (fireSilence = resolve));
    const thisRun = { value: null };
    const onDelta = ({ update }) => {
      if (!heard) {
        heard = true;
        clearTimeout(silenceTimer);
      }
      if (abandoned || (S.preemptedRun && thisRun.value === S.preemptedRun)) return;
      try {
        mapUpdate(update);
      } catch {}
    };
    const options = { onDelta };
    if (S.modelChanged) options.model = S.model;
    silenceTimer = setTimeout(() => fireSilence(), S.silence);
    const abandon = () => {
      abandoned = true;
      if (S.run) Promise.resolve().then(() => S.run.cancel()).catch(() => {});
      S.activeTools.clear();
      S.run = null;
      S.turnActive = false;
      const stopped = S.interrupted || S.stopping;
      S.stopping = false;
      endTurn(stopped ? { status: "cancelled" } : { status: "error", error: silenceText(S.silence) });
    };

    const sending = (async () => {
      try {
        return await S.agent.send(message, options);
      } catch (error) {
        if (/already has (an )?active run/i.test(messageOf(error))) {
          return await S.agent.send(message, { ...options, local: { force: true } });
        }
        throw error;
      }
    })();
    let run;
    try {
      run = await Promise.race([sending, silence.then(() => null)]);
    } catch (error) {
      clearTimeout(silenceTimer);
      S.run = null;
      S.turnActive = false;
      endTurn({ status: "error", error: withAuthHint(formatError(error)) });
      return;
    }
    if (run === null) {
      sending.then((late) => late && late.cancel && Promise.resolve().then(() => late.cancel()).catch(() => {})).catch(() => {});
      abandon();
      return;
    }
    thisRun.value = run;
    S.run = run;
    if (S.waiting.length && !tryPreempt()) void deliver();
    if (S.interrupted || S.stopping || closing()) {
      await Promise.resolve()
        .then(() => run.cancel())
        .catch(() => {});
    }

    let result;
    let failure = null;
    const waited = await Promise.race([
      run.wait().then(
        (r) => ({ ok: true, r }),
        (e) => ({ ok: false, e }),
      ),
      silence.then(() => null),
    ]);
    clearTimeout(silenceTimer);
    if (waited === null) {
      abandon();
      return;
    }
    const preempted = S.preempting && S.preemptedRun === run && !S.interrupted && !S.stopping && !closing();
    if (preempted) return continueAfterPreempt();
    if (!waited.ok) failure = waited.e;
    else result = waited.r;

    if (failure) {
      const stopped = S.stopping;
      S.stopping = false;
      if (stopped) S.activeTools.clear();
      S.run = null;
      S.turnActive = false;
      endTurn(stopped || S.interrupted ? { status: "cancelled" } : { status: "error", error: withAuthHint(formatError(failure)) });
      return;
    }
    S.activeTools.clear();
    await deliver();
    await settleAcks();
    S.run = null;
    S.turnActive = false;
    const stopped = S.stopping || S.interrupted;
    S.stopping = false;
    if (!S.streamed && result && typeof result.result === "string" && result.result) {
      writeFrame({ ev: "text", text: result.result });
      S.reply = result.result;
    }
    const status = result && result.status;
    const transport = !stopped && (status === "finished" || status === undefined) ? transportFailure(S.reply) : null;
    const frame = { status: stopped ? "cancelled" : transport ? "error" : status || "finished" };
    if (transport) frame.error = transport;
    else if (!stopped && result && result.error && result.error.message)
      frame.error = withAuthHint(formatError(result.error, result.requestId));
    endTurn(frame);
    if (S.waiting.length) enqueue(followUp);
  }

  async function continueAfterPreempt() {
    S.preempting = false;
    S.activeTools.clear();
    await settleAcks();
    S.run = null;
    S.turnActive = false;
    if (!S.waiting.length) {
      endTurn({ status: "finished" });
      return;
    }
    // The waiting inputs continue the same turn; its one "turn" frame ends
    // what the user sees as one turn.
    await followUp();
  }

  // -- start --

  async function start(op) {
    if (op.imageBudget !== undefined) S.imageBudget = imageBudgetOf(op.imageBudget);
    S.silence = silenceBound(op.silenceTimeoutMs);
    S.model = modelSelection(op.model, op.modelOptions);
    const local = {
      cwd: typeof op.cwd === "string" && op.cwd ? op.cwd : process.cwd(),
      enableAgentRetries: true,
      settingSources: SETTING_SOURCES,
    };
    const state = stateDir();
    const resume = typeof op.resume === "string" && op.resume ? op.resume : null;
    let folder = null;
    if (resume) {
      const marker = await readIfExists(path.join(state, "by-agent", resume));
      if (marker !== null) {
        folder = marker.trim();
        const exists = folder && (await fsp.stat(folder).then((s) => s.isDirectory(), () => false));
        if (!exists) throw new Error("Cursor conversation storage is missing; restore its state directory before resuming.");
      }
    } else {
      folder = typeof op.storeDir === "string" && op.storeDir ? op.storeDir : path.join(state, "agents", randomUUID());
      await fsp.mkdir(folder, { recursive: true, mode: 0o700 });
    }
    if (folder) {
      await claim(folder);
      S.store = new sdk.JsonlLocalAgentStore(folder);
      local.store = S.store;
      if (resume) await repair(S.store, resume);
    }
    const options = { model: S.model, disallowedTools: ["askQuestion", "generateImage"], local };
    if (op.mcp && typeof op.mcp === "object") {
      const m = op.mcp;
      options.mcpServers = { [m.name]: { type: "stdio", command: m.command, args: m.args, env: m.env } };
    }

    let lastError = null;
    for (let attempt = 0; ; attempt++) {
      try {
        S.agent = resume ? await sdk.Agent.resume(resume, options) : await sdk.Agent.create(options);
        break;
      } catch (error) {
        lastError = error;
        if (attempt >= 6 || S.interrupted || closing() || !isRateLimitOnModels(messageOf(error))) break;
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, 1000 * 2 ** attempt);
          S.wake = () => {
            clearTimeout(timer);
            resolve();
          };
        });
        S.wake = null;
        if (S.interrupted || closing()) break;
        if (S.stopping) {
          endTurn({ status: "cancelled" });
          await exitWith(0);
          return;
        }
      }
    }
    if (!S.agent) {
      let status = null;
      try {
        status = await sdk.Cursor.auth.status();
      } catch {}
      if (!process.env.CURSOR_API_KEY && !(status && status.status === "logged-in"))
        return fatal(
          `Cursor is not connected (its login is separate from \`cursor-agent login\`): connect it in Settings → Accounts, or set CURSOR_API_KEY from ${API_KEY_PAGE}, then retry. (${messageOf(lastError)})`,
        );
      return fatal(`cursor agent failed to start: ${messageOf(lastError)}`);
    }
    if (folder && S.ownedStore) {
      const byAgent = path.join(state, "by-agent");
      await fsp.mkdir(byAgent, { recursive: true, mode: 0o700 });
      const marker = path.join(byAgent, S.agent.agentId);
      await writeAtomically(marker, folder, `${marker}.tmp-${process.pid}`);
      S.receiptPath = path.join(folder, RECEIPT_FILE);
    }
    // The engine looks again at what the agent read of the project while
    // it was made, and lets the turn go on only where that still holds.
    if (op.awaitGo === true && !S.interrupted && !closing()) {
      writeFrame({ ev: "made" });
      await new Promise((resolve) => {
        S.go = resolve;
        S.wake = resolve;
      });
      S.go = null;
      S.wake = null;
    }
    // A stop taken before the prompt went out: the turn ends unsent, the
    // agent kept for the next message.
    if (S.stopping && !S.interrupted && !closing()) {
      S.stopping = false;
      endTurn({ status: "cancelled" });
      return;
    }
    const agentModel = S.agent.model && typeof S.agent.model.id === "string" ? S.agent.model.id : S.model.id;
    await turn(typeof op.prompt === "string" ? op.prompt : "", imagesIn(op.images), {
      ready: () => writeFrame({ ev: "ready", agentId: S.agent.agentId, model: agentModel }),
    });
  }

  function onStop() {
    S.waiting = [];
    // Not made yet, or made and waiting for the engine's go: the start
    // ends the turn before its prompt is sent.
    if (!S.agent || S.go) {
      S.stopping = true;
      if (S.wake) S.wake();
      return;
    }
    if (!S.turnActive) {
      endTurn({ status: "cancelled" });
      return;
    }
    S.stopping = true;
    if (S.run) Promise.resolve().then(() => S.run.cancel()).catch(() => {});
  }

  function onInterrupt() {
    S.interrupted = true;
    if (S.wake) S.wake();
    if (S.run) Promise.resolve().then(() => S.run.cancel()).catch(() => {});
  }

  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on("line", (raw) => {
    const line = raw.trim();
    if (!line) return;
    let op;
    try {
      op = JSON.parse(line);
    } catch {
      return;
    }
    if (!op || typeof op !== "object") return;
    switch (op.op) {
      case "run":
        enqueue(() => start(op));
        break;
      case "steer":
        onSteer(op);
        break;
      case "user":
        if (S.agent) enqueue(() => turn(typeof op.prompt === "string" ? op.prompt : "", []));
        break;
      case "go":
        if (S.go) S.go();
        break;
      case "interrupt":
        onInterrupt();
        break;
      case "stop":
        onStop();
        break;
      default:
        break;
    }
  });
  lines.on("close", () => void exitWith(0));
}

// ---- start-up ----

const isMain = process.argv[1] && import.meta.url === new URL(`file://${path.resolve(process.argv[1])}`).href;
if (isMain) {
  process.on("uncaughtException", unexpected);
  process.on("unhandledRejection", unexpected);
  let sdk = null;
  try {
    sdk = await import("@cursor/sdk");
  } catch (error) {
    fatal(`@cursor/sdk failed to load: ${messageOf(error)}`);
  }
  if (sdk) {
    const mode = process.argv[2];
    if (mode === "models") await modelsMode(sdk);
    else if (mode === "login") await loginMode(sdk, process.argv[3]);
    else runMode(sdk);
  }
}
