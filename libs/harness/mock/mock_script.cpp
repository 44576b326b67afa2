/*
 * Builds the events that the mock agent plays back, keeping no state between calls. A tool call
 * and its result are tied together by sharing an id. Subagent work is nested by wrapping an event
 * with the id of the launch that started it. A fan-out runs through fanout_start, fanout_finish
 * per scout and fanout_end, which agree on ids because scout_id derives them from the scout's
 * number. base_script and fanout_end finish with a Done for the main run; the blocks leave it out,
 * so they can be joined into a longer reply.
 */
#include "harness/mock/mock_script.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "harness/adapter/helpers.hpp"

namespace tessarin::harness::mock {

namespace ev = doc::event;

AgentEvent text_delta(std::string text) { return ev::TextDelta{std::move(text)}; }

AgentEvent exec_call(std::string id, std::string command) {
  return ev::ToolCall{std::move(id), doc::ToolCall{doc::tool::Exec{std::move(command)}}};
}

// The result carries no output and no diff. Despite the name it also reports failures:
// fanout_finish passes true for a scout that gives up.
AgentEvent tool_ok(std::string id, bool is_error) { return ev::ToolResult{std::move(id), is_error, {}, {}}; }

AgentEvent done(doc::DoneStatus status) { return ev::Done{status, {}, {}, {}}; }

namespace {

// The launch is an Unknown tool whose name starts with "Agent: ", with description and prompt as
// its JSON input. The id given here is the one that later sub() calls must name as their parent.
AgentEvent agent_launch(std::string id, const std::string& label, const std::string& description,
                        const std::string& prompt) {
  json::Object input;
  input.set("description", description);
  input.set("prompt", prompt);
  return ev::ToolCall{std::move(id), doc::ToolCall{doc::tool::Unknown{"Agent: " + label, json::Value(std::move(input))}}};
}

// The parent must be the id of an earlier agent_launch, or the inner event has no launch to belong
// to.
AgentEvent sub(const std::string& parent, const AgentEvent& inner) { return subagent_event(parent, inner); }

AgentEvent user_message(std::string text) { return ev::UserMessage{std::move(text)}; }

// Held as constants because each prompt is used twice in subagent_block, in the launch input and
// as the scout's first user message, and the two must stay equal.
constexpr const char* scout_one_prompt =
    "List every call site of the fold routine in the document module and check each applies the byte cap.";
constexpr const char* scout_two_prompt = "Measure the 120ms coalesced commit cadence under a scripted delta burst.";

}  // namespace

// The closing Done is the last event, so anything added to the same run has to go in before it.
std::vector<AgentEvent> base_script() {
  return {
      text_delta("## Streaming pipeline\n\nEvery turn flows through the same path:\n\n"),
      text_delta("1. **Doc command** — the window queues a run request on the chat document.\n"
                 "2. **Host executor** — the hosting device picks the run up and starts the agent.\n"
                 "3. **Fold** — every agent event is folded into message parts as it streams.\n\n"),
      exec_call("mock-tool-1", "cmake --build build && ctest --test-dir build"),
      tool_ok("mock-tool-1"),
      exec_call("mock-tool-2", "git log -5 --oneline --decorate && git merge-base HEAD origin/main"),
      tool_ok("mock-tool-2"),
      text_delta("The fold keeps each streamed delta in order and coalesces the commits:\n\n"
                 "```text\nevent -> fold -> part\npart  -> commit (120ms)\n```\n\n"
                 "Nothing is lost when a device reconnects mid-turn; the document catches up.\n"
                 "Synced to every device through the session room. *Mock harness reporting in.*"),
      done(),
  };
}

// The reasoning comes as one delta that mixes bold text, a numbered list, a fenced command and a
// link. The tool call after it runs the same command that the fence shows.
std::vector<AgentEvent> thinking_block() {
  return {
      ev::ReasoningDelta{
          "**Planning message rollback helper extraction**\n\n"
          "The rollback logic lives inline in three handlers, so pulling it into one helper keeps them in step.\n\n"
          "1. Find every handler that restores a message after a failed send.\n"
          "2. Move the shared restore steps into a single helper with a clear name.\n"
          "3. Call the helper from each handler and delete the inline copies.\n\n"
          "Before touching anything I want to know how often the insufficient-wallet path fires:\n\n"
          "```sh\nrg -n walletInsufficient apps/word/src | wc -l\n```\n\n"
          "If the count is small the helper can stay private; see [the rollback notes](docs/rollback.md)."},
      exec_call("mock-think-tool", "rg -n walletInsufficient apps/word/src | wc -l"),
      tool_ok("mock-think-tool"),
  };
}

std::vector<AgentEvent> long_output_block() {
  std::string log;
  // The step number is padded to two places, giving "[ 1/64]" and "[64/64]", so the brackets line
  // up. The number in the file name is not padded.
  for (int i = 1; i <= 64; ++i) log += fmt::format("[{:2}/64] Building CXX object libs/doc/chat/fold_step_{}.cpp.o\n", i, i);
  // The second text repeats the first and adds one line, so the change amounts to a single added
  // line.
  doc::ToolDiff diff{"libs/doc/chat/fold.cpp", std::string("int fold();\n"), "int fold();\nint unfold();\n"};
  return {
      exec_call("mock-long-tool", "ninja -C build fold"),
      ev::ToolResult{"mock-long-tool", false, std::move(log), std::move(diff)},
  };
}

// The command spans three lines and holds a quoted variable and a pipe, unlike the one-line
// commands of the other blocks.
std::vector<AgentEvent> code_tool_block() {
  return {
      exec_call("mock-code-tool", "set -e\nroot=libs/doc\ngrep -rn fold_event \"$root\" | wc -l"),
      tool_ok("mock-code-tool"),
  };
}

// Plays two scouts that end in different ways. Scout one gets its tool result, then its Done, and
// is then woken by a second user message, so it has two Done events under one parent id. Scout two
// gets its tool result while its own sub2-burst call is still open, and goes on working until its
// single Done at the end.
std::vector<AgentEvent> subagent_block() {
  const std::string one = "mock-sub-1";
  const std::string two = "mock-sub-2";
  // The order of this list is the scenario. Both launches come before any wrapped event, and
  // moving tool_ok(two) below the result of sub2-burst would lose the case of a launch that
  // returns before its scout is done. The short "batch" deltas near the end form one sentence in
  // seven pieces.
  return {
      text_delta("\n### Subagent check\n\nFanning out two scouts before the fold rewrite.\n\n"),
      agent_launch(one, "Audit the fold path", "Audit the fold path", scout_one_prompt),
      agent_launch(two, "Verify the commit cadence", "Verify the commit cadence", scout_two_prompt),
      sub(one, user_message(scout_one_prompt)),
      sub(two, user_message(scout_two_prompt)),
      sub(one, text_delta("Scanning the document module for fold calls.\n\n")),
      sub(one, exec_call("sub1-grep", "grep -rnw fold_event libs/ apps/ src/")),
      sub(one, tool_ok("sub1-grep")),
      sub(one, text_delta("Three call sites: the live fold, the rebuild, and the subagent sink — every one applies "
                          "the byte cap before persisting.")),
      tool_ok(one),
      sub(one, done()),
      sub(one, user_message("One more: confirm the rebuild path holds the byte cap too.")),
      sub(one, text_delta("Rebuild path checked — same cap, applied before persisting.")),
      sub(one, done()),
      sub(two, text_delta("Driving a 2k-delta burst through the writer.\n\n")),
      sub(two, exec_call("sub2-burst", "ctest --test-dir build -R doc_chat.DeltaBurstCommits -V")),
      tool_ok(two),
      sub(two, tool_ok("sub2-burst")),
      sub(two, text_delta("Commits land on the 120ms cadence; no commit carried more than one burst.")),
      sub(two, user_message("Also verify the cadence holds while a steer lands mid-burst.")),
      sub(two, text_delta("Re-running with a mid-burst steer injected.\n\n")),
      sub(two, exec_call("sub2-steer-burst", "ctest --test-dir build -R doc_chat.SteerMidBurst_ -V")),
      sub(two, tool_ok("sub2-steer-burst")),
      sub(two, text_delta("Watching the commit log while the burst drains: ")),
      sub(two, text_delta("batch 1 clean, ")),
      sub(two, text_delta("batch 2 clean, ")),
      sub(two, text_delta("batch 3 clean, ")),
      sub(two, text_delta("batch 4 clean, ")),
      sub(two, text_delta("batch 5 clean — ")),
      sub(two, text_delta("every window under 120ms.\n\nSteer landed between commits; the cadence held.")),
      sub(two, done()),
  };
}

std::vector<AgentEvent> todo_block() {
  static constexpr std::array<const char*, 8> items{
      "Read the fold path in the document module",
      "Add the status field to TodoItem",
      "Map in-progress in every normalizer",
      "Write the fold-window view model",
      "Render the todo tray above the composer",
      "Persist open state per chat",
      "Run the unit tests",
      "Write the design note",
  };
  std::vector<AgentEvent> out{text_delta("\n### Todo check\n\nWorking through the checklist.\n\n")};
  // Nine rounds for eight items: the extra round, r = 8, matches no item as current, so it yields
  // the fully finished list.
  for (std::size_t r = 0; r < 9; ++r) {
    doc::tool::Todo todo;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Items before r get 2, item r gets 1 and later ones get 0. For r = 3 the codes are 2, 2, 2,
      // 1, 0, 0, 0, 0.
      std::uint8_t code = i < r ? 2 : (i == r ? 1 : 0);
      todo.items.push_back(new_todo_item(items[i], code));
    }
    out.push_back(ev::ToolCall{"mock-todo", doc::ToolCall{std::move(todo)}});
    out.push_back(tool_ok("mock-todo"));
    out.push_back(text_delta(fmt::format("Update {} written.\n\n", r + 1)));
  }
  return out;
}

// The text opens with a line break so that the heading starts on its own line even when the text
// before it ends without one. Both fences are closed inside this one delta.
AgentEvent code_text() {
  return text_delta(
      "\n### Code check\n\n"
      "The same fold, written twice so both highlighters get a turn:\n\n"
      "```rust\n"
      "fn fold(parts: &mut Vec<Part>, event: Event) {\n"
      "    match event {\n"
      "        Event::Text(t) => match parts.last_mut() {\n"
      "            Some(Part::Text(s)) => s.push_str(&t),\n"
      "            _ => parts.push(Part::Text(t)),\n"
      "        },\n"
      "        other => parts.push(Part::from(other)),\n"
      "    }\n"
      "}\n"
      "```\n\n"
      "```ts\n"
      "function fold(parts: Part[], event: Event): void {\n"
      "  const last = parts.at(-1);\n"
      "  if (event.type === \"text\" && last?.type === \"text\") last.text += event.text;\n"
      "  else parts.push(toPart(event));\n"
      "}\n"
      "```\n");
}

// The second table sets its alignment in the delimiter row, two columns left and the last one
// right, and pairs one long cell with short ones.
AgentEvent table_text() {
  return text_delta(
      "\n### Table check\n\n"
      "| Column A | Column B | Column C |\n"
      "| --- | --- | --- |\n"
      "| a1 | b1 | c1 |\n"
      "| a2 | b2 | c2 |\n\n"
      "And a wide, uneven one:\n\n"
      "| Stage | What happens | p95 |\n"
      "| :--- | :--- | ---: |\n"
      "| Fold | Each streamed delta is merged into the open part before the next commit window closes | 4ms |\n"
      "| Commit | Coalesced parts reach the document | 120ms |\n");
}

// Sent as a single delta, so its spans and links arrive half finished only when something such as
// split_deltas cuts the text into pieces.
AgentEvent mend_text() {
  return text_delta(
      "\n### Streaming mend check\n\n"
      "Half-streamed spans must mend cleanly: **bold**, *italic*, `code` and ~~struck~~ text all close.\n\n"
      "- The [fold notes](https://example.com/docs/fold) explain how parts are merged.\n"
      "- The [commit cadence](https://example.com/docs/cadence) page covers the 120ms window.\n"
      "- The [relay design](https://example.com/docs/relay) shows how devices catch up.\n\n"
      "Links above never flash their URLs, and closing markers never reflow the paragraph.");
}

// This is just the Error event; it brings no Done with it.
AgentEvent limit_error() {
  return ev::Error{"Claude usage limit reached — try again after the limit resets."};
}

// The verb changes with each scout and the object after every five. For k = 7 the verb index is 7
// % 5 = 2 and the object index 7 / 5 = 1, giving "Profile the commit cadence". There are 40
// different labels, so k = 40 reads like k = 0 again.
std::string fanout_label(std::uint64_t k) {
  static constexpr std::array<const char*, 5> verbs{"Audit", "Map", "Profile", "Verify", "Trace"};
  static constexpr std::array<const char*, 8> objects{
      "the fold path",     "the commit cadence", "the sync client",     "the registry doc",
      "the composer dock", "the sidebar sort",   "the diff reconciler", "the relay transport"};
  return fmt::format("{} {}", verbs[k % 5], objects[(k / 5) % 8]);
}

namespace {
// The id depends on k alone, so fanout_finish can address a scout that fanout_start launched
// without being handed anything. It also stays unique where labels repeat.
std::string scout_id(std::uint64_t k) { return fmt::format("mock-fanout-{}", k); }
}  // namespace

// Yields one opening text plus three events per scout, with no upper limit applied here. A count
// of 0 gives just the opening text.
std::vector<AgentEvent> fanout_start(std::uint64_t scouts) {
  std::vector<AgentEvent> out{text_delta(fmt::format("\n### Fan-out\n\nSending {} scouts across the workspace.\n\n", scouts))};
  for (std::uint64_t k = 0; k < scouts; ++k) {
    auto label = fanout_label(k);
    // The same prompt goes into the launch and into the scout's first user message below.
    auto prompt = label + " and report anything that breaks its invariants.";
    auto id = scout_id(k);
    out.push_back(agent_launch(id, label, label, prompt));
    out.push_back(sub(id, user_message(prompt)));
    out.push_back(sub(id, text_delta("Reading the code paths involved.\n\n")));
  }
  return out;
}

std::vector<AgentEvent> fanout_finish(std::uint64_t k) {
  // Every seventh scout fails: k = 6, 13, 20 and so on. A fan-out of six or fewer therefore has no
  // failure.
  bool fails = k % 7 == 6;
  auto id = scout_id(k);
  // The scout's last words come first and its Done last. The failure flag sets the tool result and
  // the Done status alike, so the two cannot disagree.
  return {
      sub(id, text_delta(fails ? "Could not reproduce the setup; giving up." : "Invariants hold; nothing to report.")),
      tool_ok(id, fails),
      sub(id, done(fails ? doc::DoneStatus::Errored : doc::DoneStatus::Completed)),
  };
}

// Belongs after the last scout's fanout_finish, since its Done closes the main run. The count
// includes the scouts that failed.
std::vector<AgentEvent> fanout_end(std::uint64_t scouts) {
  return {text_delta(fmt::format("All {} scouts reported back.", scouts)), done()};
}

std::vector<doc::UserInputQuestion> question_script() {
  doc::UserInputQuestion sync;
  sync.id = "q-sync";
  sync.header = "Question";
  sync.question = "Which sync strategy should the rewrite use?";
  sync.options = {"Poll the doc host every 120ms", "Event-driven fold with coalesced commits",
                  "Hybrid: event-driven with a polling fallback"};
  doc::UserInputQuestion gates;
  gates.id = "q-gates";
  // Both questions share this header, so the id is what tells their answers apart.
  gates.header = "Question";
  gates.question = "Which suites should gate the merge?";
  gates.options = {"Unit tests", "End-to-end (two-device)", "Golden screenshots"};
  gates.multi_select = true;
  return {std::move(sync), std::move(gates)};
}

std::string question_closing(const std::vector<std::string>& labels) {
  // The format string below supplies the outermost bold markers, so the separator closes one label
  // and opens the next: a and b join to "a**, **b".
  std::string joined = labels.empty() ? std::string("your defaults") : fmt::format("{}", fmt::join(labels, "**, **"));
  return fmt::format("Locked in: **{}**. Proceeding with the plan.", joined);
}

}  // namespace tessarin::harness::mock
