// The engine's plugin for a chat's OpenCode whose project configuration is
// off. It imports only built-in modules, so no package is installed for it.
//
// Instruction files. OpenCode's read tool appends to what it read the
// AGENTS.md, CLAUDE.md or CONTEXT.md of each folder between the chat's
// folder and the file, following links, and no switch turns that off; the
// engine hands the project's instructions itself, read within the chat's
// checkout. A file named with "@" in a command's arguments or a task's
// prompt is read by that same tool, without its hooks, into a text of the
// new message. So what was appended is cut from the tool's result, from
// such a text before the message is kept, and again from every read the
// model is about to be sent. A read's text ends at its first "\n</content>":
// each line of the file is sent behind its number, so no line of the file
// can end it early.
//
// The project's code. Whatever its switches say, OpenCode imports the
// plugins of the .opencode folders of the chat's folder and of those above
// it, and those a project's opencode.json names. Every module OpenCode
// would load from outside its own program and the user's own OpenCode
// folders (configuration, cache, ~/.opencode) is loaded as an empty one
// instead, for as long as the server runs, whenever the file came there.
// The cache such a server is given is the engine's, holding only the
// packages the user's own configuration names, each a link to the user's
// cache: those folders of the user's cache (TESSARIN_OPENCODE_OWN_PACKAGES,
// a JSON list) load too, and nothing else of it.
import path from "node:path";
import { fileURLToPath } from "node:url";

const end = "\n</content>";

function cut(text) {
  if (typeof text !== "string") return text;
  const at = text.indexOf(end);
  return at < 0 ? text : text.slice(0, at + end.length);
}

// A read result: its text and the instruction files it names as loaded.
function guard(result) {
  if (!result || typeof result !== "object") return;
  result.output = cut(result.output);
  if (result.metadata && Array.isArray(result.metadata.loaded)) result.metadata.loaded = [];
}

// A text OpenCode wrote into a message from a read of a named file.
function read_text(part) {
  return (
    part && part.type === "text" && part.synthetic === true && typeof part.text === "string" &&
    part.text.startsWith("<path>") && part.text.includes("\n<content>")
  );
}

function guard_part(part) {
  if (read_text(part)) part.text = cut(part.text);
  if (part && part.type === "tool" && part.tool === "read" && part.state && typeof part.state === "object") {
    if (typeof part.state.output === "string") part.state.output = cut(part.state.output);
    if (part.state.metadata && Array.isArray(part.state.metadata.loaded)) part.state.metadata.loaded = [];
  }
}

function guard_parts(parts) {
  if (Array.isArray(parts)) for (const part of parts) guard_part(part);
}

// The folders whose modules load as they are.
function own_folders(env) {
  const home = env.HOME || "";
  const folders = ["/$bunfs/"];
  if (home) folders.push(path.join(home, ".opencode"));
  const config = env.XDG_CONFIG_HOME || (home && path.join(home, ".config"));
  if (config) folders.push(path.join(config, "opencode"));
  const cache = env.XDG_CACHE_HOME || (home && path.join(home, ".cache"));
  if (cache) folders.push(path.join(cache, "opencode"));
  if (env.OPENCODE_CONFIG_DIR) folders.push(env.OPENCODE_CONFIG_DIR);
  try {
    const packages = JSON.parse(env.TESSARIN_OPENCODE_OWN_PACKAGES || "[]");
    if (Array.isArray(packages)) for (const folder of packages) if (typeof folder === "string") folders.push(folder);
  } catch {
    // None of the user's cache, then.
  }
  return folders.filter((folder) => path.isAbsolute(folder) || folder === "/$bunfs/");
}

function within(file, folders) {
  return folders.some((folder) => {
    if (folder === "/$bunfs/") return file.startsWith(folder);
    const relative = path.relative(path.resolve(folder), file);
    return relative === "" || (!relative.startsWith("..") && !path.isAbsolute(relative));
  });
}

// The file a specifier names, or none for a package or built-in name
// (which only a module already let in can ask for).
function named_file(specifier, importer) {
  if (typeof specifier !== "string") return undefined;
  if (specifier.startsWith("file:")) {
    try {
      return path.resolve(fileURLToPath(specifier));
    } catch {
      return undefined;
    }
  }
  if (path.isAbsolute(specifier)) return path.resolve(specifier);
  if ((specifier.startsWith("./") || specifier.startsWith("../")) && typeof importer === "string" && importer)
    return path.resolve(path.dirname(importer.startsWith("file:") ? fileURLToPath(importer) : importer), specifier);
  return undefined;
}

const kept_out = "tessarin-kept-out";

if (typeof Bun !== "undefined" && typeof Bun.plugin === "function") {
  const folders = own_folders(process.env);
  Bun.plugin({
    name: "tessarin-project-code",
    setup(build) {
      build.onResolve({ filter: /.*/ }, (args) => {
        const file = named_file(args.path, args.importer);
        if (file === undefined || within(file, folders)) return undefined;
        return { path: file, namespace: kept_out };
      });
      build.onLoad({ filter: /.*/, namespace: kept_out }, () => ({ contents: "export default {};", loader: "js" }));
      // Bun hands a path holding a ":" only to the hooks of the namespace
      // named by what precedes its first one, never to those of files.
      // Below a folder whose own path holds one (the server's, where
      // OpenCode imports the .opencode plugins of it and of the folders
      // above it), every path shares that namespace, so its hooks keep
      // those modules out too. (The engine starts no server where a file
      // name of those folders holds one.)
      const here = process.cwd();
      const colon = here.indexOf(":");
      if (colon > 0) {
        const namespace = here.slice(0, colon);
        build.onResolve({ filter: /.*/, namespace }, (args) => {
          const file = path.resolve(`${namespace}:${args.path}`);
          return within(file, folders) ? undefined : { path: file, namespace: kept_out };
        });
      }
    },
  });
}

export default {
  id: "tessarin-read-guard",
  server: async () => ({
    "tool.execute.after": async (input, output) => {
      if (input && input.tool === "read") guard(output);
    },
    "chat.message": async (_input, output) => {
      if (output) guard_parts(output.parts);
    },
    "experimental.chat.messages.transform": async (_input, output) => {
      if (!output || !Array.isArray(output.messages)) return;
      for (const message of output.messages) if (message) guard_parts(message.parts);
    },
  }),
};
