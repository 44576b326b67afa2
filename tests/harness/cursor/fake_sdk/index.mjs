// A scripted stand-in for @cursor/sdk: the calls the shim makes, each
// recorded as one JSON line in FAKE_CURSOR_LOG, answered from the JSON
// script in FAKE_CURSOR_SCRIPT.
//
// Script keys:
//   models         the catalog Cursor.models.list() answers (or
//                  modelsError, a message it fails with)
//   authStatus     what Cursor.auth.status() answers ("logged-out" default)
//   createErrors   messages the first Agent.create / resume calls fail with
//   createLinks    [target, name] pairs: links each create / resume makes
//                  before it reads anything (a swap in the project while
//                  the agent is made), a name below the local cwd
//   agentId        the id of a created agent ("agent-1" default)
//   turns          one entry per send, in order: { steps, result, sendError }
//     steps: { update } streams an update; { sleepMs }; { untilSteers: n }
//            waits for n steer calls; { untilCancel: true } waits for
//            cancel(); { checkpoint: true } marks the conversation saved
//     result: what wait() settles with ({ status: "finished" } default);
//            a cancelled run settles { status: "cancelled" }
//   byPrompt       turns by a text the sent prompt holds, before `turns`
//   steerAcks      per steer call in order: { ack, delayMs }
//                  ("complete_delivered" after 0 ms by default)
//   savedUserTexts user texts Agent.messages.list pages through, before the
//                  prompts of this process's runs that reached a checkpoint
//                  (a finished run, or a { checkpoint } step)
import { appendFileSync, mkdirSync, readFileSync, writeFileSync, existsSync, symlinkSync, rmSync } from "node:fs";
import path from "node:path";

const script = process.env.FAKE_CURSOR_SCRIPT ? JSON.parse(readFileSync(process.env.FAKE_CURSOR_SCRIPT, "utf8")) : {};
let sends = 0;
let steers = 0;
let creates = 0;
// The user texts the conversation holds: the script's, then every prompt
// whose run reached a checkpoint.
const saved = [...(script.savedUserTexts || [])];
const waiters = new Set();

function record(call, details = {}) {
  if (process.env.FAKE_CURSOR_LOG) appendFileSync(process.env.FAKE_CURSOR_LOG, JSON.stringify({ call, ...details }) + "\n");
}

function poke() {
  for (const w of [...waiters]) w();
}

function until(predicate) {
  return new Promise((resolve) => {
    const check = () => {
      if (predicate()) {
        waiters.delete(check);
        resolve();
      }
    };
    waiters.add(check);
    check();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class JsonlLocalAgentStore {
  constructor(folder) {
    this.folder = folder;
    const file = (name) => path.join(folder, name);
    this.agents = {
      get: async ({ agentId }) => {
        const f = file(`agent-${agentId}.json`);
        return existsSync(f) ? JSON.parse(readFileSync(f, "utf8")) : undefined;
      },
      update: async ({ agent }) => {
        record("agents.update", { agent });
        writeFileSync(file(`agent-${agent.agentId}.json`), JSON.stringify(agent));
      },
    };
    this.runs = {
      get: async ({ agentId, runId }) => {
        const f = file(`run-${agentId}-${runId}.json`);
        return existsSync(f) ? JSON.parse(readFileSync(f, "utf8")) : undefined;
      },
      update: async ({ run }) => {
        record("runs.update", { run });
        writeFileSync(file(`run-${run.agentId}-${run.runId}.json`), JSON.stringify(run));
      },
    };
  }
}

export class FileCredentialStore {
  constructor(file) {
    this.file = file;
  }
}

function storeInfo(options) {
  const store = options && options.local && options.local.store;
  return store ? store.folder : null;
}

function makeLinks(options) {
  for (const [target, name] of script.createLinks || []) {
    const at = path.join(options.local.cwd, name);
    rmSync(at, { force: true });
    symlinkSync(target, at);
  }
}

function makeAgent(agentId, options) {
  const store = options.local && options.local.store;
  const saveDoc = (changes) => {
    if (!store) return;
    mkdirSync(store.folder, { recursive: true });
    const f = path.join(store.folder, `agent-${agentId}.json`);
    const doc = existsSync(f) ? JSON.parse(readFileSync(f, "utf8")) : { agentId, cwd: options.local.cwd };
    writeFileSync(f, JSON.stringify({ ...doc, ...changes }));
  };
  return {
    agentId,
    model: { id: (options.model && options.model.id) || "auto" },
    async close() {
      record("close", { agentId });
    },
    async send(message, sendOptions = {}) {
      const index = sends++;
      const text = typeof message === "string" ? message : message.text;
      const keyed = Object.entries(script.byPrompt || {}).find(([key]) => text.includes(key));
      const turn = keyed ? keyed[1] : (script.turns || [])[index] || {};
      record("send", {
        index,
        message,
        model: sendOptions.model ?? null,
        local: sendOptions.local ?? null,
      });
      if (turn.sendError && !(sendOptions.local && sendOptions.local.force)) throw new Error(turn.sendError);
      let cancelled = false;
      let checkpointed = false;
      const checkpoint = () => {
        if (checkpointed) return;
        checkpointed = true;
        saved.push(text);
        saveDoc({ latestCheckpoint: `cp-${index}` });
      };
      let settle;
      const settled = new Promise((resolve) => (settle = resolve));
      const run = {
        requestId: `req-${index}`,
        wait: () => settled,
        cancel: async () => {
          record("cancel", { index });
          cancelled = true;
          poke();
        },
      };
      if (!script.noSteer) {
        run.steer = async (text) => {
          const n = steers++;
          const plan = (script.steerAcks || [])[n] || {};
          record("steer", { index, n, text });
          poke();
          if (plan.delayMs) await sleep(plan.delayMs);
          record("steer-ack", { n, ack: plan.ack || "complete_delivered" });
          return plan.ack || "complete_delivered";
        };
      }
      (async () => {
        for (const step of turn.steps || []) {
          if (cancelled) break;
          if (step.update) sendOptions.onDelta?.({ update: step.update });
          else if (step.sleepMs) await sleep(step.sleepMs);
          else if (step.untilSteers) await until(() => steers >= step.untilSteers || cancelled);
          else if (step.untilCancel) await until(() => cancelled);
          else if (step.checkpoint) checkpoint();
        }
        if (cancelled) settle({ status: "cancelled", requestId: run.requestId });
        else {
          checkpoint();
          settle({ status: "finished", requestId: run.requestId, ...(turn.result || {}) });
        }
      })();
      return run;
    },
  };
}

export const Agent = {
  async create(options) {
    const n = creates++;
    record("create", { options: { ...options, local: { ...options.local, store: storeInfo(options) } } });
    makeLinks(options);
    const errors = script.createErrors || [];
    if (n < errors.length) throw new Error(errors[n]);
    return makeAgent(script.agentId || "agent-1", options);
  },
  async resume(agentId, options) {
    const n = creates++;
    record("resume", { agentId, options: { ...options, local: { ...options.local, store: storeInfo(options) } } });
    makeLinks(options);
    const errors = script.createErrors || [];
    if (n < errors.length) throw new Error(errors[n]);
    return makeAgent(agentId, options);
  },
  messages: {
    async list(agentId, options) {
      record("messages.list", { agentId, offset: options.offset, limit: options.limit });
      const texts = saved.slice(options.offset, options.offset + options.limit);
      return texts.map((text) => ({
        type: "user",
        message: { turn: { case: "agentConversationTurn", value: { userMessage: { text } } } },
      }));
    },
  },
};

export const Cursor = {
  models: {
    async list() {
      record("models.list");
      if (script.modelsError) throw new Error(script.modelsError);
      return script.models || [];
    },
  },
  auth: {
    async status() {
      return { status: script.authStatus || "logged-out" };
    },
    async login(options) {
      options.onLoginUrl("https://cursor.example/login");
      return { email: "user@example.com", apiKeyExpiresAtMs: 1900000000000 };
    },
  },
};
