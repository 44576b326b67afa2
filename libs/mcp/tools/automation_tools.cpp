// The nine automation tools: the automations of a device (this one unless
// `device` names another, whose engine the call is routed to), one
// automation with its memory notes, its runs, a run now, proposed new
// automations and changes (the user approves them in Tessarin), memory
// notes, and, inside an automation run, its result and its next run.
#include <array>

#include "api/automations/automation_list.hpp"
#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/text/unicode.hpp"
#include "mcp/link/references.hpp"
#include "mcp/tools/mcp_tools.hpp"
#include "mcp/tools/handlers.hpp"

namespace tessarin::mcp {

namespace {

// Adds targetDeviceId when `device` names another device than this one.
rt::Awaitable<Result<json::Object>> routed(McpTools& tools, const json::Value& arguments, json::Object params) {
  // Without a `device` the parameters go back untouched and neither id lookup runs, so the call
  // stays with this engine.
  const std::optional<std::string> device = json::string_member_copy(arguments, "device");
  if (!device) co_return params;
  auto id = co_await resolve_device(*tools.link, *device);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto local = co_await local_device_id(*tools.link);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // Naming this very device is the same as naming none: when the resolved id equals the local one,
  // targetDeviceId is left out and the call is not routed.
  if (*id != *local) params.set("targetDeviceId", json::Value(*id));
  co_return params;
}

// Settles the target through routed(), then sends the method. A device that does not resolve ends
// the call here, before the method is sent. The tool arguments travel beside `params` because
// `device` is read from them and not from the parameters meant for the engine.
rt::Awaitable<ToolOutcome> call_routed(McpTools& tools, const json::Value& arguments, api::Method method,
                                       json::Object params) {
  auto with_target = co_await routed(tools, arguments, std::move(params));
  if (!with_target) co_return std::unexpected(std::move(with_target.error()));
  co_return co_await tools.link->call(method, json::Value(std::move(*with_target)));
}

// The list method takes no parameters from the tool, so the request holds at most targetDeviceId.
rt::Awaitable<ToolOutcome> fetch_list(McpTools& tools, const json::Value& arguments) {
  json::Object none;  // named first: GCC 12 destroys a braced temporary of a co_await expression twice
  co_return co_await call_routed(tools, arguments, api::Method::ListAutomations, std::move(none));
}

// Returns a reference into `list`, or to one shared empty array when the reply has no automations
// array, so callers can loop without a check. The list must outlive the result, so do not pass a
// temporary.
const json::Array& entries_of(const json::Value& list) {
  static const json::Array empty;
  const json::Value& entries = json::member_or_null(list, "automations");
  return entries.is_array() ? entries.as_array() : empty;
}

// Flattens one list entry for the agent: fields of the automation itself and the state the engine
// keeps around it end up side by side. A member the entry lacks is written as null, so the keys
// are the same for every automation.
json::Value summary(const json::Value& entry) {
  const json::Value& automation = json::member_or_null(entry, "automation");
  json::Object out;
  for (std::string_view key : {"id", "name", "enabled", "projectId"}) out.set(std::string(key), json::member_or_null(automation, key));
  out.set("project", json::member_or_null(entry, "projectName"));
  out.set("triggers", json::member_or_null(automation, "triggers"));
  out.set("harness", json::member_or_null(json::member_or_null(automation, "action"), "harness"));
  out.set("nextRunAt", json::member_or_null(entry, "nextRunAt"));
  const json::Value& last = json::member_or_null(entry, "lastRun");
  if (last.is_object()) {
    json::Object run;
    for (std::string_view key : {"status", "outcome", "summary", "skipReason", "createdAt"})
      run.set(std::string(key), json::member_or_null(last, key));
    out.set("lastRun", json::Value(std::move(run)));
  } else {
    // An automation that has no run yet gets a plain null here instead of an object full of nulls.
    out.set("lastRun", json::Value());
  }
  for (std::string_view key : {"error", "running", "queued"}) out.set(std::string(key), json::member_or_null(entry, key));
  return json::Value(std::move(out));
}

// An entry by exact id, else a unique id prefix or name (ASCII case ignored).
Result<json::Value> find(const json::Value& list, std::string_view reference_text) {
  const std::string reference(text::trim(reference_text));
  const json::Array& entries = entries_of(list);
  // The exact pass comes first and alone, so a full id wins even where it is also the start of
  // another id. With the ids "ab" and "abc", the reference "ab" gives the first; the second pass
  // by itself would find two and refuse.
  for (const json::Value& entry : entries) {
    const json::Value& id = json::member_or_null(json::member_or_null(entry, "automation"), "id");
    if (id.is_string() && id.as_string() == reference) return entry;
  }
  // These point into the list and are used only while it is in scope. An entry that matches by id
  // and by name is pushed once, so it cannot be ambiguous with itself.
  std::vector<const json::Value*> candidates;
  for (const json::Value& entry : entries) {
    const json::Value& id = json::member_or_null(json::member_or_null(entry, "automation"), "id");
    const json::Value& name = json::member_or_null(json::member_or_null(entry, "automation"), "name");
    // The two tests differ: an id may be shortened but its case counts, while a name must be given
    // in full in any ASCII case. "nightly" finds an automation named "Nightly", "night" does not.
    const bool by_id = id.is_string() && id.as_string().starts_with(reference);
    const bool by_name = name.is_string() && text::equals_ignoring_ascii_case(name.as_string(), reference);
    if (by_id || by_name) candidates.push_back(&entry);
  }
  // The entry is copied into the result. found_automation() depends on this, as its list is gone
  // once it returns.
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.empty()) return fail("no automation matches " + reference + " (see list_automations)");
  return fail(reference + " matches several automations; use an id");
}

// The list, then the automation the `automation` argument names.
rt::Awaitable<Result<json::Value>> found_automation(McpTools& tools, const json::Value& arguments) {
  // The list is fetched before the reference is looked at, so an engine or device error is
  // reported ahead of a missing `automation`.
  auto list = co_await fetch_list(tools, arguments);
  if (!list) co_return std::unexpected(std::move(list.error()));
  const std::optional<std::string> reference = json::string_member_copy(arguments, "automation");
  if (!reference) co_return fail("automation is required");
  co_return find(*list, *reference);
}

// Both proposing tools answer with this. The status text is fixed here and not taken from the
// reply: it tells the agent that the change has not taken effect, so that it does not go on as if
// it had.
json::Value proposal_result(const json::Value& reply) {
  json::Object out;
  out.set("pendingChangeId", json::member_or_null(reply, "id"));
  out.set("status", json::Value("waiting for the user's approval in Tessarin"));
  out.set("automation", json::member_or_null(reply, "proposed"));
  return json::Value(std::move(out));
}

// The changes awaiting the user's approval, counted only: the agent sees
// how many, not what they are.
struct PendingChanges {
  std::vector<json::Value> pending;
};
// As `pending` is defaulted, a list without that member reads as an empty record and counts as
// zero.
TESSARIN_JSON_RECORD(PendingChanges, "PendingChanges", (pending, "pending", defaulted));

// A reply that does not read counts as 0, so list_automations still shows its automations when
// only this number is unavailable.
std::size_t pending_count(const json::Value& list) {
  if (!list.is_object()) return 0;
  auto read = json::read<PendingChanges>(list);
  return read ? read->pending.size() : 0;
}

// Proposals carry the chat they came from when the link has one and null otherwise. The tools that
// act on the current run refuse without a chat instead.
json::Value chat_or_null(McpTools& tools) {
  const auto chat = tools.link->chat_id();
  return chat ? json::Value(*chat) : json::Value();
}

// One coroutine serves all nine tools and picks its branch by name. The first error in a branch
// ends it through co_return, so later calls are not sent. `name` and `arguments` are taken by
// value so that they live in the coroutine's frame across each suspension; `tools` is a reference
// and must outlive the call.
rt::Awaitable<ToolOutcome> automation_tool(McpTools& tools, std::string name, json::Value arguments) {
  if (name == "list_automations") {
    auto list = co_await fetch_list(tools, arguments);
    if (!list) co_return std::unexpected(std::move(list.error()));
    json::Array summaries;
    for (const json::Value& entry : entries_of(*list)) summaries.push_back(summary(entry));
    json::Object out;
    out.set("automations", json::Value(std::move(summaries)));
    // The count comes from the same reply as the summaries, so both describe the same moment.
    out.set("pendingApproval", json::Value(std::uint64_t{pending_count(*list)}));
    co_return json::Value(std::move(out));
  }
  if (name == "get_automation") {
    auto entry = co_await found_automation(tools, arguments);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    const json::Value& automation = json::member_or_null(*entry, "automation");
    json::Value memory;
    const json::Value& has_memory = json::member_or_null(automation, "memory");
    // The notes cost a second call, made only when the `memory` member is the boolean true.
    // Anything else there leaves the result's memory null.
    if (has_memory.is_bool() && has_memory.as_bool()) {
      json::Object params;
      // The engine gets the full id from the entry, not the agent's wording, which may be a name
      // or a shortened id.
      params.set("id", json::member_or_null(automation, "id"));
      // The same arguments are routed again, so the notes are read on the device whose list was
      // searched.
      auto notes = co_await call_routed(tools, arguments, api::Method::GetAutomationMemory, std::move(params));
      // Notes that do not read leave the memory null, as a failed read does.
      if (notes)
        if (auto read = read_reply_object<api::automations::MemoryReply>(std::move(*notes))) memory = read->content;
    }
    json::Object out;
    // `automation` refers into `entry`, so the entry must stay whole until both the automation and
    // its summary have been copied out.
    out.set("automation", automation);
    out.set("state", summary(*entry));
    out.set("memory", std::move(memory));
    co_return json::Value(std::move(out));
  }
  // Both tools first need the id behind the agent's reference, so they share the lookup and part
  // only at the parameters.
  if (name == "list_automation_runs" || name == "run_automation") {
    auto entry = co_await found_automation(tools, arguments);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    json::Object params;
    params.set("id", json::member_or_null(json::member_or_null(*entry, "automation"), "id"));
    if (name == "list_automation_runs") {
      const json::Value& limit = json::member_or_null(arguments, "limit");
      // Twenty runs unless told otherwise, and at most a hundred: 5 is sent as 5, 500 as 100. Only
      // an unsigned integer is taken, so -1 or the string "50" falls back to 20.
      std::uint64_t sent = 20;
      if (limit.kind() == json::Kind::UInt) sent = std::min<std::uint64_t>(limit.as_uint(), 100);
      params.set("limit", json::Value(sent));
      // An absent status is left out of the request, whereas an absent `text` for run_automation
      // goes along as null.
      if (const json::Value* status = arguments.is_object() ? arguments.find("status") : nullptr)
        params.set("status", *status);
      co_return co_await call_routed(tools, arguments, api::Method::ListAutomationRuns, std::move(params));
    }
    params.set("text", json::member_or_null(arguments, "text"));
    params.set("source", json::Value("an agent"));
    co_return co_await call_routed(tools, arguments, api::Method::RunAutomation, std::move(params));
  }
  if (name == "create_automation") {
    json::Object params;
    params.set("chatId", chat_or_null(tools));
    params.set("note", json::member_or_null(arguments, "note"));
    // find() tells a missing automation from one of the wrong type, which member_or_null() would
    // blur; an explicit null gets the second message.
    const json::Value* automation = arguments.is_object() ? arguments.find("automation") : nullptr;
    if (!automation) co_return fail("automation is required");
    if (!automation->is_object()) co_return fail("automation must be an object");
    params.set("automation", *automation);
    // Creating and changing use the same method. The members tell them apart: `automation` here,
    // `automationId` with `patch` in update_automation.
    auto reply = co_await call_routed(tools, arguments, api::Method::ProposeAutomationChange, std::move(params));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return proposal_result(*reply);
  }
  if (name == "update_automation") {
    auto entry = co_await found_automation(tools, arguments);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    const json::Value* patch = arguments.is_object() ? arguments.find("patch") : nullptr;
    // Only a missing patch is refused here; its content goes to the engine as given.
    if (!patch) co_return fail("patch is required");
    json::Object params;
    params.set("chatId", chat_or_null(tools));
    params.set("note", json::member_or_null(arguments, "note"));
    params.set("automationId", json::member_or_null(json::member_or_null(*entry, "automation"), "id"));
    params.set("patch", *patch);
    auto reply = co_await call_routed(tools, arguments, api::Method::ProposeAutomationChange, std::move(params));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return proposal_result(*reply);
  }
  if (name == "update_automation_memory") {
    const std::optional<std::string> content = json::string_member_copy(arguments, "content");
    if (!content) co_return fail("content is required");
    json::Object params;
    params.set("content", json::Value(*content));
    // Starts with a null value because both branches below assign to it and share one error check.
    Result<json::Value> saved = json::Value();
    if (json::string_member_copy(arguments, "automation")) {
      auto entry = co_await found_automation(tools, arguments);
      if (!entry) co_return std::unexpected(std::move(entry.error()));
      params.set("id", json::member_or_null(json::member_or_null(*entry, "automation"), "id"));
      saved = co_await call_routed(tools, arguments, api::Method::SetAutomationMemory, std::move(params));
    } else {
      // With no automation named, the chat id takes the place of the automation's id, which needs
      // a link that has a chat.
      const auto chat = tools.link->chat_id();
      if (!chat) co_return fail("name the automation");
      params.set("chatId", json::Value(*chat));
      // This skips call_routed(), so the save stays with the link's own engine and `device` plays
      // no part.
      saved = co_await tools.link->call(api::Method::SetAutomationMemory, std::move(params));
    }
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    json::Object out;
    out.set("saved", json::Value(true));
    co_return json::Value(std::move(out));
  }
  if (name == "report_result") {
    // The chat id is what the engine gets to find the run by; the agent names no run itself.
    const auto chat = tools.link->chat_id();
    if (!chat) co_return fail("report_result is only for automation runs");
    json::Object params;
    params.set("chatId", json::Value(*chat));
    params.set("status", json::member_or_null(arguments, "status"));
    // A summary that was left out is sent as an empty string, while a missing status goes as null.
    params.set("summary", json::Value(json::string_member_copy(arguments, "summary").value_or("")));
    auto run = co_await tools.link->call<api::automations::AutomationRun>(api::Method::ReportAutomationResult,
                                                                          std::move(params));
    if (!run) co_return std::unexpected(std::move(run.error()));
    json::Object out;
    out.set("recorded", json::Value(true));
    // A run without an outcome still counts as recorded and shows null here.
    out.set("outcome", run->outcome ? json::to_value(*run->outcome) : json::Value());
    co_return json::Value(std::move(out));
  }
  if (name == "reschedule_automation") {
    const auto chat = tools.link->chat_id();
    if (!chat) co_return fail("only an automation run can reschedule its automation");
    const std::optional<std::string> at = json::string_member_copy(arguments, "at");
    if (!at) co_return fail("at is required");
    json::Object params;
    params.set("chatId", json::Value(*chat));
    // The time is passed on as the agent wrote it; here it only has to be present.
    params.set("at", json::Value(*at));
    auto run = co_await tools.link->call<api::automations::AutomationRun>(api::Method::RescheduleAutomation,
                                                                          std::move(params));
    if (!run) co_return std::unexpected(std::move(run.error()));
    json::Object out;
    out.set("rescheduled", json::Value(true));
    // The run leaves out notes it has none of: they read as null then.
    out.set("notes", run->notes.empty() ? json::Value() : json::to_value(run->notes));
    co_return json::Value(std::move(out));
  }
  // Reached when a tool is bound to this handler but has no branch above.
  co_return fail("unknown tool " + name);
}

}  // namespace

namespace handlers {

// The coroutine sits in an unnamed namespace, so code elsewhere reaches it through this pointer.
const ToolHandler automations = &mcp::automation_tool;

}  // namespace handlers

}  // namespace tessarin::mcp
