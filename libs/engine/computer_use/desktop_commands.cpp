/*
 * Vets one desktop request or a batch, runs it through the external desktop tool and shapes the
 * answer into a result for the agent. run_desktop_tool parses the request, passes the gate and
 * hands single commands and batch steps alike to run_desktop_command, which puts its checks ahead
 * of the tool call. Two tables in ComputerUseState link one call to the next: list-windows fills
 * the window table that window targets are looked up in, and answers from commands aimed at an app
 * fill the snapshot refs that ref targets and drags need. So an agent has to list windows or take
 * a snapshot before it can aim at one of their ids.
 */
#include "engine/computer_use/desktop_commands.hpp"

#include <fmt/format.h>

#include "base/bytes/base64.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "engine/computer_use/desktop_preview.hpp"
#include "engine/computer_use/key_chord.hpp"

namespace tessarin::engine::computer_use {

namespace {

using namespace std::chrono_literals;
using Kind = ComputerUseError::Kind;

// Counted in bytes of the finished JSON text. A tree of exactly 262144 bytes still passes; one of
// 300000 is refused and reported as 292 KB. Screenshots return before this limit is applied.
constexpr std::size_t tree_limit = 262144;
// Bounds the listings made on the way to another command. The `list-windows` command itself runs
// under its own deadline instead.
constexpr auto listing_deadline = std::chrono::seconds(15);
// The password-field probe has its own time limit, which comes on top of the deadline of the
// command it precedes.
constexpr auto probe_deadline = std::chrono::seconds(10);

// The raw answer travels with the parsed records because list_apps still needs it for the
// `presentation` members and for the outcome that result_tree_text reads.
struct Listing {
  std::vector<AppRecord> apps;
  json::Value answer;
};

// An error here means the tool gave no usable answer: it was cancelled, timed out or failed. An
// answer that itself reports failure comes back as a value, so callers must still test it with
// desktop_result_ok. The lambda ties cancellation to the enabled switch, which is why Cancelled
// becomes TurnedOffDuring, the one kind that ends a whole batch.
CuResult<json::Value> run_tool_command(ComputerUse& cu, const DesktopToolLocation& tool,
                                       const std::vector<std::string>& args, std::chrono::nanoseconds deadline) {
  auto answer = spawn_desktop_helper(tool, args, deadline, [&cu] { return !cu.enabled(); });
  if (answer) return std::move(*answer);
  switch (answer.error().kind) {
    case DesktopToolError::Kind::Cancelled: return cu_fail(ComputerUseError::of(Kind::TurnedOffDuring));
    case DesktopToolError::Kind::TimedOut:
      return cu_fail(ComputerUseError::platform(fmt::format(
          "quindesk did not answer within {} seconds; the app may be hung",
          std::chrono::duration_cast<std::chrono::seconds>(answer.error().limit).count())));
    // Leaves the switch so that the tool's own message is passed on below.
    case DesktopToolError::Kind::Failed: break;
  }
  return cu_fail(ComputerUseError::platform(answer.error().message));
}

// Turns an off-limits reason into a refusal; success carries no value, so callers only test it.
CuResult<void> check_app_allowed(const AppRecord& app) {
  if (auto reason = app_off_limits_reason(app)) return cu_fail(ComputerUseError::off_limits(app.name, std::string(*reason)));
  return {};
}

// A reported failure becomes an error here, not a result, because callers need the app records to
// decide anything further.
CuResult<Listing> list_running_apps(ComputerUse& cu, const DesktopToolLocation& tool) {
  auto answer = run_tool_command(cu, tool, {"list-apps"}, listing_deadline);
  if (!answer) return cu_fail(std::move(answer.error()));
  if (!desktop_result_ok(*answer))
    return cu_fail(ComputerUseError::platform("quindesk could not list apps: " + json::write(*answer)));
  auto apps = apps_from_answer(*answer);
  return Listing{std::move(apps), std::move(*answer)};
}

// Picks the first match in listing order, but checks all matches before returning it. If a name
// fits two running apps and only the second is off limits, the call is refused, so an ambiguous
// name can't slip past the check by its position in the list.
CuResult<AppRecord> resolve_running_app(ComputerUse& cu, const DesktopToolLocation& tool, const std::string& name) {
  auto listing = list_running_apps(cu, tool);
  if (!listing) return cu_fail(std::move(listing.error()));
  std::optional<AppRecord> first;
  for (const auto& app : listing->apps) {
    if (!app_matches(app, name)) continue;
    if (auto allowed = check_app_allowed(app); !allowed) return cu_fail(std::move(allowed.error()));
    if (!first) first = app;
  }
  if (!first) return cu_fail(ComputerUseError::message(fmt::format("{} isn't running. See `list-apps`, or `launch` it first.", name)));
  return *first;
}

// The result refers into `answer`, so the answer must outlive it. The fallback null is static so
// that the reference stays valid after the return when there is no `data` member.
const json::Value& data_of(const json::Value& answer) {
  static const json::Value null;
  const auto* data = answer.find("data");
  return data ? *data : null;
}

// Accepts either integer kind and gives nothing for other kinds or a missing pid. The range test
// matters because 18446744073709551615 would otherwise be cast to -1 and compared as if it were a
// real pid.
std::optional<std::int64_t> pid_of(const json::Value& entry) {
  const auto* v = entry.find("pid");
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  if (v->kind() == json::Kind::UInt && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

// The window records of a list-windows answer, by id (a later entry wins).
std::map<std::string, AppRecord> window_records(const json::Value& answer, const std::vector<AppRecord>& apps) {
  std::map<std::string, AppRecord> windows;
  const auto& data = data_of(answer);
  if (!data.is_array()) return windows;
  for (const auto& entry : data.as_array()) {
    const auto* id = entry.find("id");
    auto pid = pid_of(entry);
    if (!id || !id->is_string() || !pid) continue;
    // Joining on pid gives the window the full record from the app listing, including its bundle
    // id, which a window entry isn't asked for here.
    auto app = std::find_if(apps.begin(), apps.end(), [&](const AppRecord& a) { return a.pid == *pid; });
    if (app != apps.end()) {
      windows.insert_or_assign(id->as_string(), *app);
    } else if (const auto* name = entry.find("app_name"); name && name->is_string()) {
      // A window whose process isn't in the app listing, for example one started between the two
      // calls, is still known by name. Its record has no bundle id, so later checks have only the
      // name to go by.
      windows.insert_or_assign(id->as_string(), AppRecord{name->as_string(), std::nullopt, *pid});
    }
  }
  return windows;
}

// Without an app the result is named "Desktop". run_desktop_tool compares against that exact text
// to tell whether a batch step worked in an app, so the two must change together. The action reads
// like "press in Editor", or just "press" without an app.
DesktopToolResult make_result(const DesktopCommand& command, const std::optional<AppRecord>& app, std::string tree,
                              std::optional<std::string> image = std::nullopt) {
  DesktopToolResult r;
  r.app = app ? app->name : "Desktop";
  r.app_id = app ? app->bundle_id : std::nullopt;
  r.tree = std::move(tree);
  r.action = app ? fmt::format("{} in {}", command.command, app->name) : command.command;
  if (image) {
    // Measured before the move on the next line, which would leave nothing to measure.
    r.image_size = png_size(*image);
    r.image = std::move(image);
  }
  return r;
}

// Several processes with the same name and bundle id become one entry, described by the first of
// them. Off-limits apps stay in the list and carry their reason, so the agent can see why a later
// command would be refused.
CuResult<DesktopToolResult> list_apps(ComputerUse& cu, const DesktopToolLocation& tool, const DesktopCommand& command) {
  auto listing = list_running_apps(cu, tool);
  if (!listing) return cu_fail(std::move(listing.error()));
  const auto* raw = data_of(listing->answer).find("apps");
  json::Array out;
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const auto& app : listing->apps) {
    std::pair key{app.name, app.bundle_id};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    json::Object entry;
    entry.set("name", app.name);
    if (app.bundle_id) entry.set("bundle_id", *app.bundle_id);
    // The parsed records don't carry `presentation`, so it is fetched from the raw entry with the
    // same pid. A raw entry without a usable pid compares unequal and is passed over.
    if (raw && raw->is_array())
      for (const auto& e : raw->as_array())
        if (pid_of(e) == app.pid) {
          if (const auto* p = e.find("presentation")) entry.set("presentation", *p);
          break;
        }
    if (auto reason = app_off_limits_reason(app)) entry.set("off_limit", std::string(*reason));
    out.push_back(std::move(entry));
  }
  json::Object data;
  data.set("apps", std::move(out));
  return make_result(command, std::nullopt, result_tree_text(listing->answer, json::Value(std::move(data))));
}

// With an app filter, an off-limits match refuses the call before windows are listed. Without one,
// windows of off-limits apps are silently left out of the answer.
CuResult<DesktopToolResult> list_windows(ComputerUse& cu, const DesktopToolLocation& tool, const DesktopCommand& command) {
  std::optional<std::string> filter;
  if (command.target.kind == TargetKind::App) filter = command.target.text;
  auto listing = list_running_apps(cu, tool);
  if (!listing) return cu_fail(std::move(listing.error()));
  if (filter)
    for (const auto& app : listing->apps)
      if (app_matches(app, *filter))
        if (auto allowed = check_app_allowed(app); !allowed) return cu_fail(std::move(allowed.error()));
  auto answer = run_tool_command(cu, tool, command.args, command.deadline);
  if (!answer) return cu_fail(std::move(answer.error()));
  if (!desktop_result_ok(*answer)) return make_result(command, std::nullopt, result_tree_text(*answer, {}));
  const auto records = window_records(*answer, listing->apps);
  json::Array kept;
  std::vector<std::pair<std::string, AppRecord>> table;
  if (const auto& data = data_of(*answer); data.is_array())
    for (const auto& entry : data.as_array()) {
      const auto* id = entry.find("id");
      if (!id || !id->is_string()) continue;
      auto record = records.find(id->as_string());
      // A window that can't be tied to an app is dropped as well, since there is nothing to check
      // it against.
      if (record == records.end() || app_off_limits_reason(record->second)) continue;
      if (filter && !app_matches(record->second, *filter)) continue;
      kept.push_back(entry);
      table.emplace_back(record->first, record->second);
    }
  // Only windows that passed the filters above are remembered, so a window id that was withheld
  // from the agent doesn't become a valid target here. Assigning over an existing id replaces the
  // app when the system has reused that id.
  cu.with_state([&](ComputerUseState& s) {
    for (auto& [id, app] : table) s.window_apps.insert_or_assign(id, app);
  });
  return make_result(command, std::nullopt, result_tree_text(*answer, json::Value(std::move(kept))));
}

// If the backend can name the app at the point, that answer decides and no tool call is made.
// Otherwise the point is tested against the bounds in a fresh window listing, with no regard to
// stacking: an off-limits window refuses the point even when another window covers it.
CuResult<void> check_point(ComputerUse& cu, const DesktopToolLocation& tool, const ScreenPoint& point) {
  if (auto app = cu.backend().app_at(point.x, point.y)) {
    if (auto reason = off_limits_reason(*app)) return cu_fail(ComputerUseError::off_limits(app->name, std::string(*reason)));
    return {};
  }
  auto listing = list_running_apps(cu, tool);
  if (!listing) return cu_fail(std::move(listing.error()));
  auto answer = run_tool_command(cu, tool, {"list-windows"}, listing_deadline);
  if (!answer) return cu_fail(std::move(answer.error()));
  if (!desktop_result_ok(*answer))
    return cu_fail(ComputerUseError::platform("quindesk could not list windows to check that point: " + json::write(*answer)));
  const auto records = window_records(*answer, listing->apps);
  const auto& data = data_of(*answer);
  if (!data.is_array()) return {};
  for (const auto& entry : data.as_array()) {
    const auto* id = entry.find("id");
    if (!id || !id->is_string()) continue;
    auto record = records.find(id->as_string());
    const auto* bounds = entry.find("bounds");
    if (record == records.end() || !bounds || !bounds->is_object()) continue;
    const auto x = json::number_member(*bounds, "x"), y = json::number_member(*bounds, "y");
    const auto w = json::number_member(*bounds, "width"), h = json::number_member(*bounds, "height");
    if (!x || !y || !w || !h) continue;
    // Left and top edges belong to the window, right and bottom edges don't. A window at x 100
    // with width 50 covers 100 up to but not including 150, so two windows side by side never both
    // claim their shared edge.
    if (*x <= point.x && point.x < *x + *w && *y <= point.y && point.y < *y + *h)
      if (auto allowed = check_app_allowed(record->second); !allowed) return cu_fail(std::move(allowed.error()));
  }
  return {};
}

// Moves the picture out of the JSON: the base64 text is decoded into the result's image and
// removed from the reported data, so the tree keeps only the remaining details.
CuResult<DesktopToolResult> screenshot_result(const DesktopCommand& command, const std::optional<AppRecord>& app,
                                              const json::Value& answer) {
  if (!desktop_result_ok(answer)) return make_result(command, app, result_tree_text(answer, {}));
  const auto& data = data_of(answer);
  const auto* picture = data.find("data");
  std::optional<std::string> image;
  if (picture && picture->is_string()) image = bytes::base64_decode(picture->as_string());
  if (!image) return cu_fail(ComputerUseError::platform("the screenshot had no image"));
  // Copied because the answer is const and the picture member has to be cut out.
  json::Value reported = data;
  if (reported.is_object()) {
    // The last member takes the removed one's place; the others keep their order.
    auto& entries = reported.as_object().entries;
    auto at = std::find_if(entries.begin(), entries.end(), [](const json::Member& m) { return m.key == "data"; });
    if (at != entries.end()) {
      // Members data, width, height end up as height, width. The test avoids moving the last entry
      // onto itself when the picture is already last.
      if (at + 1 != entries.end()) *at = std::move(entries.back());
      entries.pop_back();
    }
  }
  return make_result(command, app, result_tree_text(answer, reported), std::move(image));
}

}  // namespace

// `data` is used only when the answer reports success. A failure keeps just its `error`, or null
// if it has none, which is why callers pass an empty value on that path.
std::string result_tree_text(const json::Value& answer, const json::Value& data) {
  json::Object tree;
  if (desktop_result_ok(answer)) {
    tree.set("ok", true);
    tree.set("data", data);
  } else {
    tree.set("ok", false);
    const auto* error = answer.find("error");
    tree.set("error", error ? *error : json::Value());
  }
  return json::write(json::Value(std::move(tree)));
}

// Works in place at any depth. Entries are erased from an array first, so the recursion visits
// only those that remain.
void strip_off_limits_entries(json::Value& value) {
  if (value.is_array()) {
    auto& items = value.as_array();
    std::erase_if(items, [](const json::Value& item) {
      const auto* name = item.find("app_name");
      // The entry has a single app text, so it is offered as both name and bundle id, letting a
      // rule on either field match. The pid is a filler.
      return name && name->is_string() && app_off_limits_reason({name->as_string(), name->as_string(), 0});
    });
    for (auto& item : items) strip_off_limits_entries(item);
  } else if (value.is_object()) {
    for (auto& member : value.as_object().entries) strip_off_limits_entries(member.value);
  }
}

// The order of the steps matters: refusals up to step 9 come before the command is sent, though
// listings or the probe may already have run. An error from step 10 or later, such as an oversized
// result, doesn't mean that nothing happened on the desktop.
CuResult<DesktopToolResult> run_desktop_command(ComputerUse& cu, const std::string& caller,
                                                const DesktopToolLocation& tool, const DesktopCommand& command) {
  // 1. Personal data, before anything is looked at.
  if (command.uses_personal_data && !cu.personal_data()) return cu_fail(ComputerUseError::of(Kind::PersonalDataOff));
  // 2. The app a notification command names.
  if (command.app)
    if (auto allowed = check_app_allowed(named_app(*command.app)); !allowed) return cu_fail(std::move(allowed.error()));
  // 3. Commands answered by their own road.
  if (command.command == "clipboard-get" && !cu.clipboard_secrets() && cu.backend().clipboard_holds_password())
    return cu_fail(ComputerUseError::message(
        "The clipboard holds a password. Agents can read it only if the user turns on Copied passwords in Settings → "
        "Computer Use. Ask them to, or to copy something else. Nothing was read."));
  // Both listings return here and skip the steps below, so list_windows does its own check of the
  // app it is filtered by.
  if (command.command == "list-apps") return list_apps(cu, tool, command);
  if (command.command == "list-windows") return list_windows(cu, tool, command);

  // 4. The target's app.
  std::optional<AppRecord> app;
  switch (command.target.kind) {
    case TargetKind::None: break;
    case TargetKind::App:
      // An app about to be launched may have no process to find, so its record is built from the
      // given text and checked directly. Other commands need a running app, and
      // resolve_running_app has already checked it.
      if (command.command == "launch") {
        app = named_app(command.target.text);
        if (auto allowed = check_app_allowed(*app); !allowed) return cu_fail(std::move(allowed.error()));
      } else {
        auto found = resolve_running_app(cu, tool, command.target.text);
        if (!found) return cu_fail(std::move(found.error()));
        app = std::move(*found);
      }
      break;
    case TargetKind::Window: {
      // The record is copied out so that nothing points into the shared state once the callback
      // ends. The spelled-out return type is needed because the two returns have different types.
      app = cu.with_state([&](ComputerUseState& s) -> std::optional<AppRecord> {
        auto it = s.window_apps.find(command.target.text);
        if (it == s.window_apps.end()) return std::nullopt;
        return it->second;
      });
      if (!app)
        return cu_fail(ComputerUseError::message(
            fmt::format("{} isn't a window `list-windows` showed you. List windows again.", command.target.text)));
      break;
    }
    case TargetKind::Ref: {
      app = cu.with_state([&](ComputerUseState& s) { return s.snapshots.app_of(command.target.text); });
      if (!app)
        return cu_fail(ComputerUseError::message(fmt::format(
            "{} isn't from a snapshot you took, or it has expired. Take a new snapshot and use its refs.",
            command.target.text)));
      break;
    }
  }
  // 5. The other end of a drag.
  if (command.drop_ref && !cu.with_state([&](ComputerUseState& s) { return s.snapshots.app_of(*command.drop_ref); }))
    return cu_fail(ComputerUseError::message(fmt::format(
        "{} isn't from a snapshot you took, or it has expired. Take a new snapshot and use its refs.", *command.drop_ref)));
  // 6. Every screen point, against every window under it.
  for (const auto& point : command.points)
    if (auto allowed = check_point(cu, tool, point); !allowed) return cu_fail(std::move(allowed.error()));
  // 7. Keys and typing.
  bool secure_check = command.sends_keystrokes && command.touches_text;
  if (command.key) {
    auto chord = parse_key_chord(*command.key);
    if (!chord) return cu_fail(ComputerUseError::message(std::move(chord.error())));
    if (is_system_shortcut(*chord))
      return cu_fail(ComputerUseError::message(system_shortcut_refusal(*chord)));
    // Without a target the key goes to the app in front, when it is known.
    std::optional<AppRecord> keyed = app;
    // The front app is used only for the terminal check below. `app` stays empty, so the result is
    // still reported as "Desktop" and no preview is shown.
    if (!keyed)
      if (auto front = cu.backend().front_app()) keyed = AppRecord{front->name, front->bundle_id, front->pid};
    if (keyed && has_built_in_terminal(*keyed) && opens_editor_terminal(*chord))
      return cu_fail(ComputerUseError::message(editor_terminal_refusal(chord->text, keyed->name)));
    // A key press needs the secure-input check whether or not the command is marked as touching
    // text; until here the flag covered only typed text.
    secure_check = true;
  }
  if (secure_check && cu.backend().secure_input()) return cu_fail(ComputerUseError::of(Kind::SecureInput));
  // 8. A password field is never read or filled.
  if (command.target.kind == TargetKind::Ref && command.touches_text) {
    // The element is asked for its states before the real command. If the probe fails or reports
    // failure, the command isn't sent, because the field can't be ruled out as a password field.
    auto probe = run_tool_command(cu, tool, {"get", command.target.text, "--property=states"}, probe_deadline);
    if (!probe) return cu_fail(std::move(probe.error()));
    if (!desktop_result_ok(*probe)) return make_result(command, app, result_tree_text(*probe, {}));
    // Searching the written JSON finds the word at any depth, whatever shape the states come in.
    // The quotes are part of the search, so ["focused","secure"] matches but "insecure" doesn't.
    if (json::write(data_of(*probe)).find("\"secure\"") != std::string::npos)
      return cu_fail(ComputerUseError::message(fmt::format(
          "{} is a password field. Agents never read or fill those: ask the user to enter it.", command.target.text)));
  }
  // 9. The user sees the app the command works in.
  auto preview_target = [&](const AppRecord& a) {
    // The window id is passed on only when the request aimed at a window; app and ref targets name
    // just the app.
    return PreviewTarget{caller, a.name, a.bundle_id, a.pid,
                         command.target.kind == TargetKind::Window ? std::optional(command.target.text) : std::nullopt};
  };
  // Launch is left out because its record was made from a name, not a running process; step 11
  // looks the app up again once it has started.
  if (app && command.command != "launch") cu.preview().show(preview_target(*app), command.deadline);
  // 10. The command itself.
  auto answer = run_tool_command(cu, tool, command.args, command.deadline);
  if (!answer) return cu_fail(std::move(answer.error()));
  // 11. A launched app is shown once.
  if (command.command == "launch" && command.target.kind == TargetKind::App && desktop_result_ok(*answer))
    if (auto launched = resolve_running_app(cu, tool, command.target.text))
      cu.preview().show(preview_target(*launched), std::chrono::nanoseconds(0));
  // 12. Refs handed out in the app.
  if (app) cu.with_state([&](ComputerUseState& s) { s.snapshots.remember(*app, data_of(*answer)); });
  // 13. The result.
  if (command.command == "screenshot") return screenshot_result(command, app, *answer);
  // A copy, so that stripping entries leaves the answer intact for result_tree_text, which still
  // reads its outcome.
  json::Value data = data_of(*answer);
  if (command.uses_personal_data) strip_off_limits_entries(data);
  auto tree = result_tree_text(*answer, data);
  if (tree.size() > tree_limit)
    return cu_fail(ComputerUseError::message(fmt::format(
        "That result is {} KB. Map the app with `skeleton: true`, then pass one of its refs as `root`.",
        tree.size() / 1024)));
  return make_result(command, app, std::move(tree));
}

// The request is parsed in full before the tool or the gate is touched, so a bad fifth step
// refuses the batch before its first step runs.
CuResult<DesktopToolResult> run_desktop_tool(ComputerUse& cu, json::Value request, const std::string& caller) {
  constexpr std::size_t most_steps = 32;
  // Tested only before a step starts; a running step isn't cut short. One that starts at 119
  // seconds may still use its whole deadline, so a batch can outlast this window.
  constexpr auto batch_window = std::chrono::seconds(120);
  // 1. The request, before anything else.
  std::optional<DesktopCommand> single;
  std::vector<DesktopCommand> steps;
  bool keep_going = false;
  const auto* name = request.find("command");
  if (name && name->is_string() && name->as_string() == "batch") {
    auto& entries = request.as_object().entries;
    // Removes the member it returns. Once the known keys are taken, whatever is left in `entries`
    // is a key that batch doesn't accept, which is what the later emptiness test relies on.
    auto take = [&](std::string_view key) -> std::optional<json::Value> {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const json::Member& m) { return m.key == key; });
      if (it == entries.end()) return std::nullopt;
      auto v = std::move(it->value);
      entries.erase(it);
      return v;
    };
    take("command");
    // A null `keep_going` counts as absent and leaves the default of stopping at the first
    // failure.
    if (auto kg = take("keep_going"); kg && !kg->is_null()) {
      if (!kg->is_bool())
        return cu_fail(ComputerUseError::message(fmt::format("`keep_going` is true or false, not {}", json::write(*kg))));
      keep_going = kg->as_bool();
    }
    auto list = take("steps");
    if (!list || !list->is_array() || list->as_array().empty())
      return cu_fail(ComputerUseError::message("`batch` needs `steps`, a list of commands"));
    if (!entries.empty())
      return cu_fail(ComputerUseError::message(fmt::format("`batch` does not take `{}`", entries.front().key)));
    // Together with the empty-list test above, this keeps the 1 to 32 range that
    // desktop_batch_steps expects.
    if (list->as_array().size() > most_steps)
      return cu_fail(ComputerUseError::message(fmt::format("`batch` takes at most {} steps", most_steps)));
    auto built = desktop_batch_steps(std::move(list->as_array()));
    if (!built) return cu_fail(ComputerUseError::message(std::move(built.error())));
    steps = std::move(*built);
  } else {
    auto built = desktop_command_args(std::move(request));
    if (!built) return cu_fail(ComputerUseError::message(std::move(built.error())));
    single = std::move(*built);
  }
  // 2. The tool must be there.
  if (!cu.tool()) return cu_fail(ComputerUseError::message(std::string(tool_missing_text)));
  const auto& tool = *cu.tool();
  // 3. The gate.
  auto guard = cu.begin_call(caller);
  // The guard is a local that lives to the end of the function, so the run, the publishing and the
  // preview's keep-alive all happen while it is held.
  if (!guard) return cu_fail(std::move(guard.error()));
  // 4. The run.
  CuResult<DesktopToolResult> result;
  if (single) {
    result = run_desktop_command(cu, caller, tool, *single);
  } else {
    const auto start = cu.clock().now();
    bool failed = false;
    std::optional<AppRecord> last_app;
    json::Array reports;
    bool turned_off = false;
    for (const auto& step : steps) {
      json::Object report;
      report.set("command", step.command);
      // Skipped steps still get a report, so reports line up with the steps by position. If the
      // second of three steps is refused without `keep_going`, the agent sees a result, a refusal
      // and a `not_started`. `keep_going` overrides failures but not the time window.
      if ((failed && !keep_going) || cu.clock().now() - start > batch_window) {
        report.set("not_started", true);
        reports.push_back(std::move(report));
        continue;
      }
      auto outcome = run_desktop_command(cu, caller, tool, step);
      // Switching the feature off ends the batch at once, and this error replaces the reports
      // gathered so far.
      if (!outcome && outcome.error().kind == Kind::TurnedOffDuring) {
        result = cu_fail(std::move(outcome.error()));
        turned_off = true;
        break;
      }
      if (!outcome) {
        report.set("refused", outcome.error().text());
        failed = true;
      } else {
        // Parsed back so that the step's answer nests as JSON in the batch report and isn't
        // escaped as a string.
        auto parsed = json::parse(outcome->tree);
        json::Value value = parsed ? std::move(*parsed) : json::Value();
        // A step that ran but reported failure stops the batch just as a refusal does.
        if (!desktop_result_ok(value)) failed = true;
        // The batch is credited to the last step that worked in an app. Only the name and bundle
        // id are read later, so the pid is left at 0.
        if (outcome->app != "Desktop") last_app = AppRecord{outcome->app, outcome->app_id, 0};
        report.set("result", std::move(value));
      }
      reports.push_back(std::move(report));
    }
    if (!turned_off) {
      json::Object data;
      data.set("steps", std::move(reports));
      json::Object whole;
      whole.set("ok", !failed);
      whole.set("data", std::move(data));
      DesktopToolResult r;
      r.app = last_app ? last_app->name : "Desktop";
      r.app_id = last_app ? last_app->bundle_id : std::nullopt;
      r.tree = json::write(json::Value(std::move(whole)));
      r.action = fmt::format("batch of {}", steps.size());
      result = std::move(r);
    }
  }
  // 5. Published; 6. the preview stays a while.
  result = cu.finish_app_call(std::move(result));
  if (cu.preview().has_target()) cu.preview().keep_alive(std::chrono::seconds(4));
  else cu.preview().keep_alive(std::chrono::seconds(0));
  return result;
}

}  // namespace tessarin::engine::computer_use
