// Entries 1 to 16 of the catalogue: the tools with which an agent learns
// which chat and device it speaks for, looks over devices, projects,
// harnesses, models and chats, and creates and drives chats, one at a time
// or in batches. Every text is what agents read, byte for byte.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "mcp/catalogue/builders.hpp"
#include "mcp/catalogue/families.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp::catalogue {

namespace {

// Turns a fixed list of words into a JSON array for the `enum` keyword. The order of the list is
// the order in the array, and duplicates would be kept.
json::Value names(std::initializer_list<std::string_view> values) {
  json::Array out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

// The items of respond_to_input's `answers`.
json::Value answer_schema() {
  json::Object properties;
  properties.set("question_id", type_only("string"));
  // `labels` is an array even for a question with one answer, so a single choice is sent as a list
  // of one string and several choices need no other shape.
  properties.set("labels", array_property(type_only("string")));
  // Both fields are required: an answer must say which question it belongs to. For example
  // {"question_id": "q1", "labels": ["Yes"]} fits, while the same object without question_id does
  // not.
  return object_schema(std::move(properties), {"question_id", "labels"});
}

// A batch tool: `requests`, 1 to 32 items, each a deep copy of the single
// tool's whole schema.
ToolDefinition batch_tool(const std::vector<ToolDefinition>& built, std::string_view name, std::string_view single,
                          std::string_view description) {
  // `built` here is the parameter, the rows made so far, and not the function of that name in this
  // namespace. The single tool must already be among those rows, because its schema is read
  // through this iterator.
  auto it = std::find_if(built.begin(), built.end(), [&](const ToolDefinition& t) { return t.name == single; });
  json::Object properties;
  // An empty `requests` array falls below minItems and one of 33 exceeds maxItems. Since `items`
  // is the single tool's input schema, a field added to that tool appears in its batch form as
  // well, with the same limits and defaults.
  properties.set("requests", property("array", {{"minItems", 1}, {"maxItems", 32}, {"items", it->input_schema}}));
  // Both batch rows get handlers::batch, not the handler of their single tool, so the row's name
  // and schema are what set the two apart.
  return {name, description, object_schema(std::move(properties), {"requests"}), handlers::batch};
}

}  // namespace

// Rows come out in the order they are pushed. Each block has its own `properties`, which is moved
// into the schema and then goes out of scope, so a moved-from object cannot leak into the next
// row. The two batch rows must stay last, or at least after create_chat and send_message, whose
// schemas they copy.
std::vector<ToolDefinition> chat_tools() {
  std::vector<ToolDefinition> tools;
  {
    json::Object properties;
    // The tool takes no arguments, yet it still gets an object schema built from an empty property
    // set, because check_catalogue refuses a row without one.
    tools.push_back({"whoami",
                     R"x(Which chat and device this server speaks for, plus the engine's workspace mode. Call this first when you need to know your own chat id.)x",
                     object_schema(std::move(properties)), handlers::whoami});
  }
  {
    json::Object properties;
    tools.push_back({"list_devices",
                     R"x(Devices in this workspace (the local engine's device is flagged; `online` = heartbeat within 70 s). Chats and projects are hosted on a device. `mesh` adds what each online device can run.)x",
                     object_schema(std::move(properties)), handlers::list_devices});
  }
  {
    json::Object properties;
    // The same device_property serves list_projects, list_harnesses and list_models, so a change
    // to it alters the schema of all three. It is not in a required list here, which leaves the
    // device optional.
    properties.set("device", device_property());
    tools.push_back({"list_projects",
                     R"x(Projects: folders on specific devices. Filter by device (id or name); omit for all projects. Use ids when names or paths repeat.)x",
                     object_schema(std::move(properties)), handlers::list_projects});
  }
  {
    json::Object properties;
    properties.set("device", device_property());
    tools.push_back({"list_harnesses",
                     R"x(Agent harnesses (claude-code, codex, cursor, …) on the chosen device (local when omitted). `connected` = installed, enabled and not known to be signed out: those are the providers you can delegate to, whichever provider you are. `signedIn` is null when the login state is unknown.)x",
                     object_schema(std::move(properties)), handlers::list_harnesses});
  }
  {
    json::Object properties;
    // The empty braces mean that no further schema keywords go with the type; the last argument is
    // the description. A harness is a free string here and not an enum.
    properties.set("harness", property("string", {}, R"x(Harness id, e.g. claude-code or codex.)x"));
    properties.set("device", device_property());
    // `harness` is required because model ids only have meaning within one harness. The device may
    // be left out, and the description then names the local engine.
    tools.push_back({"list_models",
                     R"x(Models a harness offers on the chosen device (local engine when omitted). Model ids are harness-specific strings; pass one to create_chat.)x",
                     object_schema(std::move(properties), {"harness"}), handlers::list_models});
  }
  {
    json::Object properties;
    properties.set("project", property("string", {}, R"x(Only chats in this project (id, path, or name).)x"));
    // Written out here and not taken from device_property, since in this tool the device narrows
    // the list of chats and its text says so.
    properties.set("device", property("string", {}, R"x(Only chats hosted on this device (id or name).)x"));
    // std::nullopt leaves the field without a description, so its name and default are all that an
    // agent sees of it.
    properties.set("include_archived", property("boolean", {{"default", json::Value(false)}}, std::nullopt));
    properties.set("parent", property("string", {}, R"x(Only chats created by this chat (id, prefix, or title) — e.g. your own id to list the chats you spawned.)x"));
    // minimum and maximum limit what the schema accepts: 0 and 501 are both outside it. `default`
    // is an annotation in JSON Schema, which tells the agent what omission means but does not
    // insert a value by itself.
    properties.set("limit", property("integer", {{"minimum", json::Value(1)}, {"maximum", json::Value(500)}, {"default", json::Value(50)}}, std::nullopt));
    tools.push_back({"list_chats",
                     R"x(Chats with project, device, harness/model, sidebar status, and last activity. Status is working, awaitingInput (needs input), completed (unseen result), errored, or idle. statusStale marks expired live reports; terminalActivity explains OSC 7501 reports. sessionStatus is native execution state. Newest activity first.)x",
                     object_schema(std::move(properties)), handlers::list_chats});
  }
  {
    json::Object properties;
    // No property is set in this block, so everything in the schema comes from chat_tool_schema,
    // which also wraps the fields of the other tools here that act on one existing chat.
    tools.push_back({"get_chat",
                     R"x(One chat's metadata, live status, and any question its agent is currently blocked on.)x",
                     chat_tool_schema(std::move(properties)), handlers::get_chat});
  }
  {
    json::Object properties;
    // There is no `default` keyword because the meaning of omission varies: per the tool's
    // description it is side when there is an origin or parent, and standalone otherwise. One
    // fixed value could not express that.
    properties.set("kind", property("string", {{"enum", names({"chat", "side"})}}, R"x(chat: standalone, no parent allowed. side: requires parent or origin. Omit for legacy defaults.)x"));
    // Project and device depend on each other. A project belongs to one device, so when both are
    // given the project is searched for on that device only; a project name that exists elsewhere
    // does not count.
    properties.set("project", property("string", {}, R"x(Project id, path, or name. Belongs to a specific device; when device is supplied, search only there. Optional.)x"));
    properties.set("device", property("string", {}, R"x(Host device (id, unique id prefix or name; see `mesh`). Another online device runs the chat there, on its own files. With project, it must own that project. Without either, use the local engine.)x"));
    // The default parent is the calling chat, and a chat with a parent cannot create chats itself.
    // A chat made this way therefore cannot delegate further.
    properties.set("parent", property("string", {}, R"x(Parent chat to record (id, prefix, or title). Defaults to the chat you are speaking from.)x"));
    properties.set("harness", property("string", {}, R"x(Harness id (see list_harnesses with the chosen device). Prefers a connected provider, claude-code first.)x"));
    properties.set("model", property("string", {}, R"x(Model id from list_models on the chosen device. Omit for the harness default.)x"));
    properties.set("reasoning", property("string", {}, R"x(Reasoning level the model supports (e.g. low, medium, high, max).)x"));
    // The enum and the default have to agree: workspace-write must stay one of the three listed
    // words, or the schema would advertise a value it rejects.
    properties.set("sandbox", property("string", {{"enum", names({"read-only", "workspace-write", "danger-full-access"})}, {"default", json::Value("workspace-write")}}, std::nullopt));
    properties.set("title", property("string", {}, R"x(Sidebar title. Otherwise the engine titles it from the first exchange.)x"));
    properties.set("branch", property("string", {}, R"x(Branch label to record on the chat.)x"));
    properties.set("cwd", property("string", {}, R"x(Working directory override (an existing worktree path). Defaults to the project folder.)x"));
    // This changes where the new chat runs, so it interacts with `device` and `project`: with true
    // the chat gets a machine of its own, and a project then needs a GitHub repository to clone.
    properties.set("cloud", property("boolean", {{"default", json::Value(false)}}, R"x(Run on a Cloud machine of its own (cloning the project's GitHub repository) instead of the project's device. From a Cloud chat, the child clones the same repository; without cloud it shares this machine.)x"));
    properties.set("prompt", property("string", {}, R"x(First message to send right away.)x"));
    // Described as working together with `prompt`, since without a first message there is no turn
    // to wait for. The default of false lets several chats be started before any reply is awaited.
    properties.set("wait", property("boolean", {{"default", json::Value(false)}}, R"x(With prompt: block until the first turn finishes and return the reply.)x"));
    // The unit is in the field's name: the default is 600 seconds, or ten minutes, and the ceiling
    // of 3600 is one hour. send_message and wait_for_turn repeat the same three numbers, so a
    // change here does not reach them.
    properties.set("timeout_secs", property("integer", {{"minimum", json::Value(1)}, {"maximum", json::Value(3600)}, {"default", json::Value(600)}}, std::nullopt));
    // No required list is passed, so an empty object satisfies this schema. The row's name is also
    // the key by which batch_tool finds it further down; renaming it means changing that call too.
    tools.push_back({"create_chat",
                     R"x(Create a standalone session with kind chat, or a child with kind side. Omitted kind defaults to side with an origin/parent, standalone otherwise. Any connected provider works (see list_harnesses), whichever provider you run on. Delegation is one level deep: a chat that has a parent cannot create chats. With cloud, the chat runs on a Cloud machine of its own (Codex or Claude Code), from a Cloud chat or a project with a GitHub repository. Select a project and/or device; catalogs are validated on that host. Optionally send a first prompt and wait for the reply. For parallel delegation use create_chats, or launch with wait=false and wait only after all chats have started.)x",
                     object_schema(std::move(properties)), handlers::create_chat});
  }
  {
    json::Object properties;
    properties.set("limit", property("integer", {{"minimum", json::Value(1)}, {"maximum", json::Value(500)}, {"default", json::Value(40)}}, R"x(How many messages, counted from the newest.)x"));
    // Offsets count from the newest message. With limit 40, offset 0 covers messages 1 to 40
    // counted backwards and offset 40 covers 41 to 80, so paging adds the limit to the offset each
    // time.
    properties.set("offset", property("integer", {{"minimum", json::Value(0)}, {"default", json::Value(0)}}, R"x(Skip this many newest messages (paging backwards).)x"));
    properties.set("include_reasoning", property("boolean", {{"default", json::Value(false)}}, std::nullopt));
    // Tool calls are included unless turned off, whereas reasoning, just above, is left out unless
    // asked for.
    properties.set("include_tools", property("boolean", {{"default", json::Value(true)}}, std::nullopt));
    tools.push_back({"read_chat",
                     R"x(Read a chat's transcript as plain messages (newest window by default). Tool calls are summarized one per line.)x",
                     chat_tool_schema(std::move(properties)), handlers::read_chat});
  }
  {
    json::Object properties;
    properties.set("text", property("string", {}, std::nullopt));
    // With auto, an idle chat starts a turn and a running one is steered without being
    // interrupted. queue is for holding a message on purpose, so it is not the default.
    properties.set("mode", property("string", {{"enum", names({"auto", "run", "steer", "queue"})}, {"default", json::Value("auto")}}, std::nullopt));
    properties.set("wait", property("boolean", {{"default", json::Value(false)}}, std::nullopt));
    properties.set("timeout_secs", property("integer", {{"minimum", json::Value(1)}, {"maximum", json::Value(3600)}, {"default", json::Value(600)}}, std::nullopt));
    // batch_tool looks this row up by name to build send_messages, so its fields, including `wait`
    // and `timeout_secs`, become the fields of each request there.
    tools.push_back({"send_message",
                     R"x(Send a message to a chat. Messages are attributed to your chat. mode 'auto' starts a turn when the chat is idle, steers a running turn through its live mailbox (at the next supported input boundary without interrupting the agent). Use mode 'queue' only to explicitly hold a message for later. With wait=true, blocks until the turn finishes and returns the assistant's reply. For parallel work use send_messages, or send to all chats with wait=false before waiting.)x",
                     chat_tool_schema(std::move(properties)), handlers::send_message});
  }
  {
    json::Object properties;
    // There is no `wait` flag as in send_message, because waiting is the tool's whole job; the
    // timeout is the only field set here. Running out of time is one of the listed outcomes,
    // timedOut, beside completed and errored.
    properties.set("timeout_secs", property("integer", {{"minimum", json::Value(1)}, {"maximum", json::Value(3600)}, {"default", json::Value(600)}}, std::nullopt));
    tools.push_back({"wait_for_turn",
                     R"x(Wait for completed, awaitingInput, interrupted, errored, or timedOut. Native pendingInput can be answered with respond_to_input; terminalActivity input must be handled in its terminal. Stale/offline activity is not completion. Returns assistant replies when available.)x",
                     chat_tool_schema(std::move(properties)), handlers::wait_for_turn});
  }
  {
    json::Object properties;
    tools.push_back({"interrupt_chat",
                     R"x(Stop the chat's running turn.)x",
                     chat_tool_schema(std::move(properties)), handlers::interrupt_chat});
  }
  {
    json::Object properties;
    // Optional because the chat's current pending question is the fallback. Naming the request
    // ties the answer to one particular question.
    properties.set("request_id", property("string", {}, R"x(The pending request id. Defaults to the chat's current pending question.)x"));
    // Each item is one answer_schema object, so several questions in one request can be answered
    // in a single call.
    properties.set("answers", array_property(answer_schema()));
    tools.push_back({"respond_to_input",
                     R"x(Answer a question the chat's agent is blocked on (see get_chat / wait_for_turn pendingInput). Labels are the option strings, or free text for open questions.)x",
                     chat_tool_schema(std::move(properties)), handlers::respond_to_input});
  }
  {
    json::Object properties;
    // The default is true, so a call that leaves this out archives the chat. Restoring takes an
    // explicit false.
    properties.set("archived", property("boolean", {{"default", json::Value(true)}}, std::nullopt));
    tools.push_back({"archive_chat",
                     R"x(Archive a chat (hide it from the active sidebar list); pass archived=false to restore. Use it to tidy up chats you created.)x",
                     chat_tool_schema(std::move(properties)), handlers::archive_chat});
  }
  // batch_tool returns a finished row before push_back changes the vector. Its reference and
  // iterator into `tools` are therefore no longer in use when the vector grows and moves its
  // elements.
  tools.push_back(batch_tool(tools, "create_chats", "create_chat",
                             R"x(Create multiple standalone or side chats concurrently (kind per request). Put each chat's prompt in its request to start all work together. Prefer this for parallel delegation, including harnesses that execute tool calls sequentially. Each request has create_chat arguments; wait defaults to false. Results preserve request order and include per-request errors; successful requests are not rolled back.)x"));
  // Another lookup in the same vector, which now also holds create_chats. The search compares
  // whole names, so "send_message" cannot match a longer name that merely begins with it.
  tools.push_back(batch_tool(tools, "send_messages", "send_message",
                             R"x(Send messages to multiple independent chats concurrently. Prefer this to delegate parallel work to existing chats. Each request has send_message arguments; wait defaults to false. If wait=true, requests still run concurrently. Results preserve request order and include per-request errors; successful sends are not rolled back. Do not include dependent messages to the same chat.)x"));
  return tools;
}

}  // namespace tessarin::mcp::catalogue
