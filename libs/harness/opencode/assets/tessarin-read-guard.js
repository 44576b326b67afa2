// The engine's plugin for a chat's OpenCode whose project configuration is
// off. OpenCode's read tool appends to what it read the AGENTS.md,
// CLAUDE.md or CONTEXT.md of each folder between the chat's folder and the
// file, following links, and no switch turns that off; the engine hands
// the project's instructions itself, read within the chat's checkout. So
// what the tool appended is cut from its result before the session keeps
// it, the transcript shows it or the model is sent it. A read's text ends
// at its first "\n</content>": each line of the file is sent behind its
// number, so no line of the file can end it early.
//
// It imports nothing, so no package is installed for it.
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

export default {
  id: "tessarin-read-guard",
  server: async () => ({
    "tool.execute.after": async (input, output) => {
      if (input && input.tool === "read") guard(output);
    },
  }),
};
