/*
 * Turns a JSON request, or a batch of them, into an argument list plus facts about the command:
 * its target, its deadline, and whether it acts, takes the pointer, touches text or uses personal
 * data. The command's name selects a table row, and the row's builder takes the fields it knows
 * out of the request while adding arguments. A field left over at the end refuses the whole
 * request. Refusals travel back as plain text, and the first one met ends the build, so reading
 * order decides what the agent is told. Nothing is run here.
 */
#include "engine/computer_use/desktop_command.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::computer_use {

namespace {

using namespace std::chrono_literals;
using Names = std::initializer_list<std::string_view>;

// Gives a bare text that converts to any Checked type, so each reader and builder can return it
// whatever its value type is.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Makes the list shown in refusals: the names text and file-urls become `text, file-urls`.
std::string joined(Names names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool listed(Names names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The request's fields, each taken out as it is read; what is left over at
// the end is refused.
class Fields {
public:
  // Takes over the members in the order of the request, which `first_left` later relies on.
  explicit Fields(json::Object object) : entries_(std::move(object.entries)) {}

  // Looks at the key alone, so a field given as null counts as present here, although `take_given`
  // treats it as not given.
  bool has(std::string_view key) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const json::Member& m) { return m.key == key; });
  }
  // Removes each entry with this key, so a repeated key leaves nothing behind to be refused later;
  // the value kept is that of the last one.
  std::optional<json::Value> take(std::string_view key) {
    std::optional<json::Value> found;
    std::erase_if(entries_, [&](json::Member& m) {
      if (m.key != key) return false;
      found = std::move(m.value);
      return true;
    });
    return found;
  }
  // Absent and null alike: not given.
  std::optional<json::Value> take_given(std::string_view key) {
    // A null is still taken out of the request, so a known field set to null passes the leftover
    // check. An unknown field is refused even when it is null.
    auto v = take(key);
    if (v && v->is_null()) return std::nullopt;
    return v;
  }
  // The earliest field nobody took, in request order, so the refusal names the same field each
  // time.
  std::optional<std::string> first_left() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().key;
  }

  // Reads a field that must say something. Numbers and booleans are accepted as their text, so 42
  // gives `42` and true gives `true`. A blank string is refused, but the blank test works on a
  // trimmed view: the value returned keeps its outer spaces.
  Checked<std::optional<std::string>> text(std::string_view key) {
    auto v = take_given(key);
    if (!v) return std::optional<std::string>{};
    if (v->is_bool()) return std::optional<std::string>(v->as_bool() ? "true" : "false");
    if (v->is_number()) return std::optional<std::string>(json::write(*v));
    if (!v->is_string()) return refuse(fmt::format("`{}` is a string, not {}", key, json::write(*v)));
    if (text::trim(v->as_string()).empty()) return refuse(fmt::format("`{}` is empty", key));
    return std::optional<std::string>(std::move(v->as_string()));
  }
  Checked<std::string> required_text(std::string_view key) {
    auto t = text(key);
    if (!t) return refuse(std::move(t.error()));
    if (!*t) return refuse(fmt::format("needs `{}`", key));
    return std::move(**t);
  }
  // Reads text that is content, not a name. Unlike `text`, it lets an empty or blank string
  // through, since a single space is a valid thing to type. A missing field, a list and an object
  // share one refusal.
  Checked<std::string> free_text(std::string_view key) {
    auto v = take_given(key);
    if (!v || v->is_array() || v->is_object()) return refuse(fmt::format("needs `{}`", key));
    if (v->is_bool()) return std::string(v->as_bool() ? "true" : "false");
    if (v->is_number()) return json::write(*v);
    return std::move(v->as_string());
  }
  // Checks only the shape of a ref, not whether its element exists. `@s1:e2` passes; `s1:e2` lacks
  // the `@`, and `@s1e2` lacks the colon. The leading `@` matters because refs are also passed as
  // bare arguments, where a value starting with a dash would look like a flag.
  Checked<std::optional<std::string>> element_ref(std::string_view key) {
    auto t = text(key);
    if (!t || !*t) return t;
    const std::string& ref = **t;
    // Skips the `@`. Taking a substring from position 1 of an empty string would throw, hence the
    // test.
    const auto body = std::string_view(ref).substr(ref.empty() ? 0 : 1);
    const bool shaped = ref.starts_with('@') && body.find(':') != std::string_view::npos &&
                        std::all_of(body.begin(), body.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_' || c == ':';
                        });
    if (!shaped)
      return refuse(fmt::format("`{}` is an element ref from a snapshot, such as @s8f3k2p9:e1, not `{}`", key, ref));
    return t;
  }
  // Accepts an unsigned JSON number or a string of digits, up to and including `most`. The string
  // ` +250 ` gives 250, while `-1`, `1e3` and `2.5` are refused because they hold something other
  // than digits.
  Checked<std::optional<std::uint64_t>> whole(std::string_view key, std::uint64_t most) {
    auto v = take_given(key);
    if (!v) return std::optional<std::uint64_t>{};
    auto bad = [&] { return refuse(fmt::format("`{}` is a whole number up to {}", key, most)); };
    std::uint64_t n = 0;
    if (v->kind() == json::Kind::UInt) {
      n = v->as_uint();
    } else if (v->is_string()) {
      auto digits = text::trim(v->as_string());
      // `from_chars` does not accept a plus sign, so one is dropped first. A second one fails the
      // digit check.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return bad();
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Catches digit strings too large for 64 bits, such as 18446744073709551616, which pass the
      // digit check.
      if (ec != std::errc{} || end != digits.data() + digits.size()) return bad();
    } else {
      return bad();
    }
    // Applies to both forms: with a limit of 30000, 30000 is accepted and 30001 refused.
    if (n > most) return bad();
    return std::optional<std::uint64_t>(n);
  }
  // Takes JSON numbers only. The string `12` is refused here, although `whole` would accept it.
  Checked<std::optional<double>> optional_number(std::string_view key) {
    auto v = take_given(key);
    if (!v) return std::optional<double>{};
    if (!v->is_number()) return refuse(fmt::format("needs `{}`, a number", key));
    return std::optional<double>(v->to_double());
  }
  Checked<double> number(std::string_view key) {
    auto n = optional_number(key);
    if (!n) return refuse(std::move(n.error()));
    if (!*n) return refuse(fmt::format("needs `{}`, a number", key));
    return **n;
  }
  // Absent and null mean false. The strings `true` and `false` are refused, so a quoted value
  // cannot be mistaken for a switch.
  Checked<bool> flag(std::string_view key) {
    auto v = take_given(key);
    if (!v) return false;
    if (!v->is_bool()) return refuse(fmt::format("`{}` is true or false, not {}", key, json::write(*v)));
    return v->as_bool();
  }
  // The match is exact, including case and outer spaces, and the refusal lists the names allowed.
  Checked<std::optional<std::string>> choice(std::string_view key, Names names) {
    auto t = text(key);
    if (!t || !*t) return t;
    if (!listed(names, **t)) return refuse(fmt::format("`{}` is one of {}", key, joined(names)));
    return t;
  }
  // Reads a list of strings, or one lone string as a list of one. Order and duplicates are kept,
  // an absent field gives an empty list, and one bad item refuses the field. With `fixed`, each
  // item must also be one of those names.
  Checked<std::vector<std::string>> texts(std::string_view key, std::optional<Names> fixed = std::nullopt) {
    auto v = take_given(key);
    std::vector<std::string> out;
    if (!v) return out;
    auto bad = [&] {
      return refuse(fixed ? fmt::format("`{}` holds {}", key, joined(*fixed)) : fmt::format("`{}` is a list of strings", key));
    };
    json::Array items;
    if (v->is_array()) items = std::move(v->as_array());
    else items.push_back(std::move(*v));
    for (auto& item : items) {
      if (!item.is_string()) return bad();
      if (fixed && !listed(*fixed, item.as_string())) return bad();
      out.push_back(std::move(item.as_string()));
    }
    return out;
  }

private:
  std::vector<json::Member> entries_;
};

// Unwraps a Checked into `var`, returning the refusal from the builder.
#define TRY_READ(var, expr)                                     \
  auto var##_read = (expr);                                     \
  if (!var##_read) return refuse(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

// For steps that give no value. The do-while makes the macro one statement, so it can be followed
// by a semicolon anywhere, and `step_` stays local to each use.
#define TRY_STEP(expr)                              \
  do {                                              \
    auto step_ = (expr);                            \
    if (!step_) return refuse(std::move(step_.error())); \
  } while (0)

// The builder of one request: the shared pieces of the command tables.
struct Builder {
  // What is still unread of the request; it shrinks as the builder works.
  Fields fields;
  // The result under construction. A refusal drops it whole, so a half-built command does not
  // reach the caller.
  DesktopCommand cmd;

  // One call adds one element, so a value with spaces stays a single argument and needs no quoting
  // here.
  void arg(std::string a) { cmd.args.push_back(std::move(a)); }
  // By the usual command-line convention `--` ends the flags, so a text such as `-5` or `--help`
  // is read as text. A flag added after this call would be read as text too, so this comes last in
  // a builder.
  void free_arg(std::string text) {
    arg("--");
    arg(std::move(text));
  }
  // Extends the deadline, while `timed_deadline` below replaces it. A builder that uses both must
  // therefore call `timeout` before `hold`. With a timeout of 5000 ms and a wait of 10000 ms the
  // deadline is 5 + 10 + 10 = 25 s; in the other order the wait would be lost and 15 s would
  // remain.
  void add_deadline(std::chrono::milliseconds ms) { cmd.deadline += ms; }
  // The command's own time limit plus 10 s, so the deadline falls after the limit passed in the
  // arguments: 2000 ms gives 12 s.
  void timed_deadline(std::uint64_t ms) { cmd.deadline = std::chrono::milliseconds(ms) + 10s; }

  // Demands exactly one of `app` and `window_id`, and records it twice: as an argument, and as the
  // target kept in the command.
  Checked<void> target() {
    TRY_READ(app, fields.text("app"));
    TRY_READ(window, fields.text("window_id"));
    if (!app && !window)
      return refuse(fmt::format("`{}` needs `app` or `window_id`: it never falls back to whichever app is focused",
                                cmd.command));
    if (app && window) return refuse(fmt::format("`{}` takes `app` or `window_id`, not both", cmd.command));
    if (app) {
      // Flag and value are joined in one argument, so a name that starts with a dash stays a
      // value.
      arg("--app=" + *app);
      cmd.target = {TargetKind::App, *app};
    } else {
      arg("--window-id=" + *window);
      cmd.target = {TargetKind::Window, *window};
    }
    return {};
  }
  // A `root` ref already fixes the place, so it stands in for an app or window; without one, the
  // rules of `target` apply.
  Checked<void> scope() {
    TRY_READ(root, fields.element_ref("root"));
    if (!root) return target();
    // Asks for presence, not for a value, so even `"app": null` next to `root` is refused.
    if (fields.has("app") || fields.has("window_id"))
      return refuse(fmt::format("`{}` with `root` takes no `app` or `window_id`: the ref says where", cmd.command));
    arg("--root=" + *root);
    cmd.target = {TargetKind::Ref, *root};
    return {};
  }
  Checked<void> surface() {
    TRY_READ(s, fields.choice("surface", {"window", "focused", "menu", "menubar", "sheet", "popover", "alert"}));
    if (s) arg("--surface=" + *s);
    return {};
  }
  // For commands on one element: the ref is required, passed as a bare argument, and becomes the
  // target.
  Checked<void> ref() {
    TRY_READ(r, fields.element_ref("ref"));
    if (!r) return refuse(fmt::format("`{}` needs `ref`", cmd.command));
    arg(*r);
    cmd.target = {TargetKind::Ref, *r};
    return {};
  }
  // When `timeout_ms` is absent, no flag is added and the deadline stays as it was. A value of
  // 5000 adds `--timeout-ms=5000` and sets the deadline to 15 s.
  Checked<void> timeout() {
    TRY_READ(ms, fields.whole("timeout_ms", 30000));
    if (ms) {
      arg(fmt::format("--timeout-ms={}", *ms));
      timed_deadline(*ms);
    }
    return {};
  }
  // An optional wait after the action, for something to appear, to go away, or both. Its time is
  // added to the deadline, because it is spent on top of the action's own.
  Checked<void> hold() {
    TRY_READ(wait_for, fields.text("wait_for"));
    TRY_READ(wait_for_gone, fields.text("wait_for_gone"));
    TRY_READ(wait_ms, fields.whole("wait_timeout_ms", 30000));
    if (wait_for || wait_for_gone) {
      if (wait_for) arg("--wait-for=" + *wait_for);
      if (wait_for_gone) arg("--wait-for-gone=" + *wait_for_gone);
      // Without `wait_timeout_ms` the wait is 10 s, and the value is passed explicitly so that the
      // argument and the deadline agree.
      const auto ms = wait_ms.value_or(10000);
      arg(fmt::format("--wait-timeout={}", ms));
      add_deadline(std::chrono::milliseconds(ms));
    } else if (wait_ms) {
      // A wait time with nothing to wait for is refused instead of being dropped silently.
      return refuse("`wait_timeout_ms` needs `wait_for` or `wait_for_gone`");
    }
    return {};
  }
  // Keeps the flag and the `takes_pointer` mark together; setting one alone would make the command
  // and its description disagree.
  void headed() {
    arg("--headed");
    cmd.takes_pointer = true;
  }
  Checked<void> physical() {
    TRY_READ(on, fields.flag("physical"));
    if (on) headed();
    return {};
  }
  // False and absent give the same result: no argument.
  Checked<void> switch_arg(std::string_view key, std::string flag) {
    TRY_READ(on, fields.flag(key));
    if (on) arg(std::move(flag));
    return {};
  }
  Checked<void> text_arg(std::string_view key, std::string_view flag) {
    TRY_READ(t, fields.text(key));
    if (t) arg(fmt::format("--{}={}", flag, *t));
    return {};
  }
  // Zero is passed on like any other value; only an absent field adds nothing.
  Checked<void> whole_arg(std::string_view key, std::uint64_t most, std::string_view flag) {
    TRY_READ(n, fields.whole(key, most));
    if (n) arg(fmt::format("--{}={}", flag, *n));
    return {};
  }
  // Unlike the other `_arg` helpers, this field is required.
  Checked<void> number_arg(std::string_view key, std::string_view flag) {
    TRY_READ(n, fields.number(key));
    arg(fmt::format("--{}={}", flag, number_text(n)));
    return {};
  }
  // Repeats the flag once per key, in request order: shift and alt give `--modifiers=shift` and
  // `--modifiers=alt`.
  Checked<void> modifiers() {
    TRY_READ(mods, fields.texts("modifiers", Names{"shift", "meta", "cmd", "ctrl", "alt"}));
    for (auto& m : mods) arg("--modifiers=" + m);
    return {};
  }
  Checked<void> notification() {
    TRY_READ(index, fields.whole("index", 10000));
    // Zero is refused like a missing index, so the lowest one accepted is 1.
    if (!index || *index == 0) return refuse("needs `index`, from list-notifications");
    TRY_READ(expected, fields.required_text("expected_app"));
    arg(std::to_string(*index));
    // Passes the app the agent believes owns the notification next to its index, and keeps the
    // same name in the command.
    arg("--expected-app=" + expected);
    cmd.app = expected;
    return {};
  }
  // One end of a drag: a ref, or a point.
  Checked<void> drag_end(std::string_view end) {
    // Called for `from` first and then for `to`, and the branches below depend on that order. Two
    // refs give the start as target and the end as `drop_ref`. From a point to a ref, the end
    // becomes the target, as no ref has been recorded yet.
    TRY_READ(r, fields.element_ref(end));
    if (r) {
      arg(fmt::format("--{}={}", end, *r));
      if (end == "from") {
        cmd.target = {TargetKind::Ref, *r};
      } else if (cmd.target.kind == TargetKind::Ref) {
        cmd.drop_ref = *r;
      } else {
        cmd.target = {TargetKind::Ref, *r};
      }
      // Returns without reading the point fields, so giving both `from` and `from_x` is refused
      // later as a leftover field.
      return {};
    }
    const auto xk = fmt::format("{}_x", end), yk = fmt::format("{}_y", end);
    auto x = fields.number(xk);
    // Y is read only when x was good. The zero is a placeholder that is not used, since a failed x
    // leads to the refusal on the next line.
    auto y = x ? fields.number(yk) : Checked<double>(0.0);
    if (!x || !y) return refuse(fmt::format("`drag` needs `{}`, a ref, or `{}` and `{}`, a point on the screen", end, xk, yk));
    arg(fmt::format("--{}-xy={},{}", end, number_text(*x), number_text(*y)));
    // Points are kept apart from refs: a drag between two points records both, start first.
    cmd.points.push_back({*x, *y});
    return {};
  }
};

// Leaves out dots and slashes, so `../notes` is refused. An empty name would pass this test, but
// `text` has already refused it.
bool guide_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Three forms, tried in this order: a plain pause with `ms`, a wait on one element with `ref`, and
// a wait on an app. Each form reads only its own fields, so mixing them, such as `ms` with `ref`,
// ends in the leftover refusal.
Checked<void> build_wait(Builder& b) {
  auto& f = b.fields;
  TRY_READ(ms, f.whole("ms", 30000));
  if (ms) {
    b.arg(std::to_string(*ms));
    // A pause has no separate timeout, so its length sets the deadline: 2000 ms gives 12 s.
    b.timed_deadline(*ms);
    return {};
  }
  TRY_READ(ref, f.element_ref("ref"));
  if (ref) {
    b.arg("--element=" + *ref);
    TRY_READ(predicate, f.choice("predicate", {"exists", "enabled", "visible", "actionable", "value"}));
    if (predicate) b.arg("--predicate=" + *predicate);
    TRY_READ(value, f.text("value"));
    if (value) b.arg("--value=" + *value);
    TRY_READ(action, f.choice("action", {"click", "type", "set-value", "clear"}));
    if (action) b.arg("--action=" + *action);
    b.cmd.target = {TargetKind::Ref, *ref};
  } else {
    TRY_READ(app, f.text("app"));
    if (!app) return refuse("`wait` needs `ms`, `ref`, or `app` with `text`, `window_title`, `menu`, `menu_closed` or `event`");
    TRY_READ(text, f.text("text"));
    TRY_READ(title, f.text("window_title"));
    TRY_READ(event, f.choice("event", {"window-opened", "window-closed", "app-launched", "app-terminated",
                                       "focus-changed", "surface-appeared", "surface-dismissed"}));
    TRY_READ(menu, f.flag("menu"));
    TRY_READ(menu_closed, f.flag("menu_closed"));
    const auto on_app = "`wait` on an app needs one of `text`, `window_title`, `menu`, `menu_closed`, `event`";
    // Counts the conditions that exclude each other. The title is left out because it may also go
    // with an event, so the branches test it on their own.
    const int ways = (text ? 1 : 0) + (menu ? 1 : 0) + (menu_closed ? 1 : 0);
    if (event) {
      if (ways != 0) return refuse(on_app);
      b.arg("--event=" + *event);
      if (title) b.arg("--window=" + *title);
      // Read only for events; with another condition `window_id` stays in the request and is
      // refused as a field the command does not take.
      TRY_READ(window_id, f.text("window_id"));
      if (window_id) b.arg("--window-id=" + *window_id);
    } else if (text && ways == 1 && !title) {
      b.arg("--text=" + *text);
      // Likewise, `count` is read only together with `text`.
      TRY_READ(count, f.whole("count", 10000));
      if (count) b.arg(fmt::format("--count={}", *count));
    } else if (title && ways == 0) {
      b.arg("--window=" + *title);
    } else if (menu && ways == 1 && !title) {
      b.arg("--menu");
    } else if (menu_closed && ways == 1 && !title) {
      b.arg("--menu-closed");
    } else {
      return refuse(on_app);
    }
    b.arg("--app=" + *app);
    b.cmd.target = {TargetKind::App, *app};
  }
  TRY_READ(timeout, f.whole("timeout_ms", 30000));
  // Both the element and the app form send a timeout, 10 s by default, which makes the default
  // deadline 20 s.
  const auto t = timeout.value_or(10000);
  b.arg(fmt::format("--timeout={}", t));
  b.timed_deadline(t);
  return {};
}


// The stages that read one command's fields, each in its reading order (the
// first refusal met is the one the agent reads).

Checked<void> no_fields(Builder&) { return {}; }

// Without `skill` it lists the guides. A `reference` given alone is not read in that case, so it
// is refused at the end and not ignored.
Checked<void> build_skills(Builder& b) {
  auto& f = b.fields;
  TRY_READ(skill, f.text("skill"));
  if (!skill) {
    b.arg("list");
    return {};
  }
  if (!guide_name(*skill)) return refuse(fmt::format("`skill` is a guide's name, not `{}`", *skill));
  TRY_READ(reference, f.text("reference"));
  if (reference && !guide_name(*reference))
    return refuse(fmt::format("`reference` is a guide's name, not `{}`", *reference));
  b.arg("get");
  b.arg(*skill);
  if (reference) b.arg(*reference);
  return {};
}

Checked<void> build_list_windows(Builder& b) {
  TRY_READ(app, b.fields.text("app"));
  if (app) b.cmd.target = {TargetKind::App, *app};
  return {};
}

Checked<void> build_list_surfaces(Builder& b) {
  TRY_READ(app, b.fields.required_text("app"));
  b.arg("--app=" + app);
  b.cmd.target = {TargetKind::App, app};
  return {};
}

// Needs an app, a window or a root ref before anything else is read.
Checked<void> build_snapshot(Builder& b) {
  TRY_STEP(b.scope());
  TRY_STEP(b.surface());
  TRY_READ(all, b.fields.flag("all"));
  // The default is the shorter tree with interactive elements only; `all` removes that limit,
  // while `--compact` is sent either way.
  if (!all) b.arg("--interactive-only");
  b.arg("--compact");
  TRY_STEP(b.switch_arg("skeleton", "--skeleton"));
  TRY_STEP(b.switch_arg("include_bounds", "--include-bounds"));
  TRY_STEP(b.switch_arg("force_electron_a11y", "--force-electron-a11y"));
  TRY_STEP(b.whole_arg("max_depth", 50, "max-depth"));
  // Must come before `hold`, which adds to the deadline set here.
  TRY_STEP(b.timeout());
  return b.hold();
}

// Search terms can be combined, and each one given becomes its own flag.
Checked<void> build_find(Builder& b) {
  auto& f = b.fields;
  TRY_STEP(b.scope());
  TRY_STEP(b.surface());
  bool any = false;
  // Pairs of request field and flag name. They differ only in the last pair, where `native_id`
  // becomes `native-id`.
  for (auto [key, flag] : std::array<std::pair<std::string_view, std::string_view>, 6>{
           {{"role", "role"}, {"name", "name"}, {"value", "value"}, {"text", "text"},
            {"description", "description"}, {"native_id", "native-id"}}}) {
    TRY_READ(t, f.text(key));
    if (t) {
      b.arg(fmt::format("--{}={}", flag, *t));
      any = true;
    }
  }
  TRY_READ(states, f.texts("state"));
  for (auto& s : states) b.arg("--state=" + s);
  // A scope or a surface alone is not a search, so at least one term or state is required.
  if (!any && states.empty())
    return refuse("`find` needs at least one of `role`, `name`, `value`, `text`, `description`, `native_id`, `state`");
  TRY_STEP(b.switch_arg("exact", "--exact"));
  TRY_STEP(b.switch_arg("count_only", "--count"));
  TRY_STEP(b.switch_arg("first", "--first"));
  TRY_STEP(b.switch_arg("last", "--last"));
  TRY_STEP(b.whole_arg("nth", 10000, "nth"));
  TRY_STEP(b.whole_arg("limit", 10000, "limit"));
  return b.timeout();
}

Checked<void> build_get(Builder& b) {
  TRY_STEP(b.ref());
  TRY_READ(property, b.fields.choice("property", {"text", "value", "title", "bounds", "role", "states"}));
  if (property) b.arg("--property=" + *property);
  // A missing property is treated like `text`, so leaving it out does not avoid the mark for
  // reading text.
  if (!property || *property == "text" || *property == "value") b.cmd.touches_text = true;
  return {};
}

Checked<void> build_is(Builder& b) {
  TRY_STEP(b.ref());
  TRY_READ(property,
           b.fields.choice("property", {"visible", "enabled", "checked", "focused", "expanded", "selected"}));
  if (property) b.arg("--property=" + *property);
  return {};
}

// Captures a whole display when `screen` is given, and otherwise needs an app or a window. Screen
// 0 counts as given, because the test is for presence.
Checked<void> build_screenshot(Builder& b) {
  auto& f = b.fields;
  TRY_READ(screen, f.whole("screen", 64));
  if (!screen) return b.target();
  if (f.has("app") || f.has("window_id")) return refuse("`screenshot` takes `screen`, or `app` or `window_id`");
  b.arg(fmt::format("--screen={}", *screen));
  return {};
}

Checked<void> build_clipboard_get(Builder& b) {
  b.cmd.uses_personal_data = true;
  TRY_READ(format, b.fields.choice("format", {"text", "file-urls"}));
  if (format) b.arg("--format=" + *format);
  return {};
}

Checked<void> build_list_notifications(Builder& b) {
  b.cmd.uses_personal_data = true;
  TRY_STEP(b.text_arg("app", "app"));
  TRY_STEP(b.text_arg("text", "text"));
  TRY_STEP(b.whole_arg("limit", 1000, "limit"));
  return b.physical();
}

// Serves `click` and `right-click` alike, as the command's name is already the first argument. The
// pointer is taken only if `physical` is true.
Checked<void> build_click(Builder& b) {
  TRY_STEP(b.ref());
  TRY_STEP(b.physical());
  TRY_STEP(b.timeout());
  return b.hold();
}

// An action on one element; `headed` takes the pointer, `text` reads or
// writes its text.
template <bool headed, bool text>
Checked<void> build_element(Builder& b) {
  TRY_STEP(b.ref());
  // Both switches are template arguments, so each variant is a plain function that the table can
  // point to.
  if (headed) b.headed();
  if (text) b.cmd.touches_text = true;
  TRY_STEP(b.timeout());
  return b.hold();
}

Checked<void> build_scroll(Builder& b) {
  TRY_STEP(b.ref());
  TRY_READ(direction, b.fields.choice("direction", {"up", "down", "left", "right"}));
  if (direction) b.arg("--direction=" + *direction);
  TRY_STEP(b.whole_arg("amount", 100, "amount"));
  TRY_STEP(b.timeout());
  return b.hold();
}

// Text into an element (`type`, `set-value`, `select`): the text is the
// last argument, after `--`.
Checked<void> text_entry(Builder& b, std::string_view key, bool touches_text, bool keystrokes) {
  TRY_STEP(b.ref());
  // Read here but added last, because the flags from `timeout` and `hold` have to stand before the
  // `--`.
  TRY_READ(text, b.fields.free_text(key));
  TRY_STEP(b.timeout());
  TRY_STEP(b.hold());
  // The two marks are separate: `type` sets both, `set-value` only touches text, and `select` sets
  // neither.
  if (touches_text) b.cmd.touches_text = true;
  if (keystrokes) b.cmd.sends_keystrokes = true;
  b.free_arg(std::move(text));
  return {};
}
Checked<void> build_type(Builder& b) { return text_entry(b, "text", true, true); }
Checked<void> build_set_value(Builder& b) { return text_entry(b, "value", true, false); }
Checked<void> build_select(Builder& b) { return text_entry(b, "value", false, false); }

Checked<void> build_press(Builder& b) {
  TRY_STEP(b.target());
  // A blank key is refused, so the space key cannot be given as a lone space.
  TRY_READ(key, b.fields.required_text("key"));
  // Copied before the move below, so the key can be read from the command without searching its
  // arguments.
  b.cmd.key = key;
  b.cmd.sends_keystrokes = true;
  b.free_arg(std::move(key));
  return {};
}

Checked<void> build_launch(Builder& b) {
  auto& f = b.fields;
  TRY_READ(app, f.required_text("app"));
  // Slashes anywhere, and a dot, tilde or dash at the start, are refused: `./tool` and `~/tool`
  // fail, while `com.example.editor` passes because its dots are inside.
  if (app.find('/') != std::string::npos || app.find('\\') != std::string::npos || app.starts_with('.') ||
      app.starts_with('~') || app.starts_with('-'))
    return refuse(fmt::format("`launch` takes an app's name or bundle id, not a path: `{}`", app));
  TRY_READ(activate, f.flag("activate"));
  if (activate) {
    b.arg("--activate");
    // Marked by hand, since `--activate` is sent here without `--headed`.
    b.cmd.takes_pointer = true;
  }
  TRY_READ(ms, f.whole("timeout_ms", 30000));
  if (ms) {
    // The flag is `--timeout` here, not the `--timeout-ms` of the shared `timeout` helper, so the
    // helper cannot replace these lines.
    b.arg(fmt::format("--timeout={}", *ms));
    b.timed_deadline(*ms);
  }
  // Set before the name is moved into the arguments on the next line.
  b.cmd.target = {TargetKind::App, app};
  b.free_arg(std::move(app));
  return {};
}

Checked<void> build_close_app(Builder& b) {
  TRY_READ(app, b.fields.required_text("app"));
  b.cmd.target = {TargetKind::App, app};
  b.free_arg(std::move(app));
  return {};
}

Checked<void> build_window(Builder& b) { return b.target(); }

Checked<void> build_focus_window(Builder& b) {
  // Marks the command as taking the pointer but adds no `--headed`, so `headed` is not used.
  b.cmd.takes_pointer = true;
  return b.target();
}

Checked<void> build_move_window(Builder& b) {
  TRY_STEP(b.target());
  TRY_STEP(b.number_arg("x", "x"));
  return b.number_arg("y", "y");
}

Checked<void> build_resize_window(Builder& b) {
  TRY_STEP(b.target());
  TRY_STEP(b.number_arg("width", "width"));
  return b.number_arg("height", "height");
}

Checked<void> build_clipboard_set(Builder& b) {
  b.cmd.uses_personal_data = true;
  // Uses `free_text`, so an empty string is accepted as content.
  TRY_READ(text, b.fields.free_text("text"));
  b.free_arg(std::move(text));
  return {};
}

Checked<void> build_clipboard_clear(Builder& b) {
  b.cmd.uses_personal_data = true;
  return {};
}

Checked<void> build_dismiss_notification(Builder& b) {
  b.cmd.uses_personal_data = true;
  b.headed();
  return b.notification();
}

Checked<void> build_notification_action(Builder& b) {
  // Shares the index and app checks, then adds the action as free text. Index 3, app Editor and
  // action Reply give: notification-action, --headed, 3, --expected-app=Editor, --, Reply.
  TRY_STEP(build_dismiss_notification(b));
  TRY_READ(action, b.fields.required_text("action"));
  b.free_arg(std::move(action));
  return {};
}

Checked<void> build_dismiss_all_notifications(Builder& b) {
  b.cmd.uses_personal_data = true;
  b.headed();
  // The app is optional and narrows the command; it is kept in `app`, not as a target.
  TRY_READ(app, b.fields.text("app"));
  if (app) {
    b.arg("--app=" + *app);
    b.cmd.app = app;
  }
  return {};
}

Checked<void> build_hover(Builder& b) {
  auto& f = b.fields;
  b.headed();
  // Read before the place, so a bad timeout is reported before a missing ref or point.
  TRY_STEP(b.timeout());
  TRY_READ(ref, f.element_ref("ref"));
  if (ref) {
    b.arg(*ref);
    b.cmd.target = {TargetKind::Ref, *ref};
    return {};
  }
  // X and y are read only when there is no ref; with one they remain in the request and are
  // refused. The point is not added to `points`, unlike that of a click.
  auto x = f.number("x");
  auto y = x ? f.number("y") : Checked<double>(0.0);
  if (!x || !y) return refuse("`hover` needs `ref`, or `x` and `y`");
  b.arg(fmt::format("--xy={},{}", number_text(*x), number_text(*y)));
  return {};
}

Checked<void> build_drag(Builder& b) {
  b.headed();
  // `from` has to be read before `to`, because the second call looks at the target the first may
  // have set.
  TRY_STEP(b.drag_end("from"));
  TRY_STEP(b.drag_end("to"));
  TRY_STEP(b.whole_arg("duration_ms", 30000, "duration"));
  TRY_STEP(b.whole_arg("drop_delay_ms", 30000, "drop-delay"));
  TRY_STEP(b.timeout());
  return b.hold();
}

// The real pointer at a point; a click is also remembered as a point acted on.
template <bool click>
Checked<void> build_mouse(Builder& b) {
  auto& f = b.fields;
  b.headed();
  TRY_READ(x, f.number("x"));
  TRY_READ(y, f.number("y"));
  b.arg(fmt::format("--xy={},{}", number_text(x), number_text(y)));
  // A move ends here, so `button`, `count` and `modifiers` are refused for `mouse-move` as fields
  // it does not take.
  if (!click) return {};
  b.cmd.points.push_back({x, y});
  TRY_READ(button, f.choice("button", {"left", "right", "middle"}));
  if (button) b.arg("--button=" + *button);
  TRY_STEP(b.whole_arg("count", 3, "count"));
  return b.modifiers();
}

Checked<void> build_mouse_wheel(Builder& b) {
  auto& f = b.fields;
  b.headed();
  TRY_READ(x, f.number("x"));
  TRY_READ(y, f.number("y"));
  b.arg("--x=" + number_text(x));
  b.arg("--y=" + number_text(y));
  b.cmd.points.push_back({x, y});
  // Neither amount is required, and each flag is sent only if its field is given.
  TRY_READ(dx, f.optional_number("dx"));
  if (dx) b.arg("--dx=" + number_text(*dx));
  TRY_READ(dy, f.optional_number("dy"));
  if (dy) b.arg("--dy=" + number_text(*dy));
  return b.modifiers();
}

// One desktop command: its name, whether it changes something, and the
// stage that reads its fields.
struct CommandRow {
  // Matched against the request's `command` exactly, case included.
  std::string_view name;
  bool acts = false;
  // A command without fields keeps the default, which reads nothing, so any extra field in its
  // request is refused.
  Checked<void> (*fields)(Builder&) = no_fields;
};

// Names for the two values of the `acts` column, so a row reads as a word and not as a bare true
// or false.
constexpr bool looks = false, acts = true;

// The list of commands accepted; a name without a row is refused. A new command needs a row with
// the right `acts` value, because that value is copied into the built command.
constexpr CommandRow command_rows[] = {
    {"status", looks, no_fields},
    {"version", looks, no_fields},
    {"permissions", looks, no_fields},
    {"list-apps", looks, no_fields},
    {"list-displays", looks, no_fields},
    {"skills", looks, build_skills},
    {"list-windows", looks, build_list_windows},
    {"list-surfaces", looks, build_list_surfaces},
    {"snapshot", looks, build_snapshot},
    {"find", looks, build_find},
    {"get", looks, build_get},
    {"is", looks, build_is},
    {"screenshot", looks, build_screenshot},
    {"wait", looks, build_wait},
    {"clipboard-get", looks, build_clipboard_get},
    {"list-notifications", looks, build_list_notifications},
    {"click", acts, build_click},
    {"right-click", acts, build_click},
    {"focus", acts, build_element<false, false>},
    {"toggle", acts, build_element<false, false>},
    {"check", acts, build_element<false, false>},
    {"uncheck", acts, build_element<false, false>},
    {"expand", acts, build_element<false, false>},
    {"collapse", acts, build_element<false, false>},
    {"scroll-to", acts, build_element<false, false>},
    {"clear", acts, build_element<false, true>},
    {"double-click", acts, build_element<true, false>},
    {"triple-click", acts, build_element<true, false>},
    {"scroll", acts, build_scroll},
    {"type", acts, build_type},
    {"set-value", acts, build_set_value},
    {"select", acts, build_select},
    {"press", acts, build_press},
    {"launch", acts, build_launch},
    {"close-app", acts, build_close_app},
    {"focus-window", acts, build_focus_window},
    {"minimize", acts, build_window},
    {"maximize", acts, build_window},
    {"restore", acts, build_window},
    {"move-window", acts, build_move_window},
    {"resize-window", acts, build_resize_window},
    {"clipboard-set", acts, build_clipboard_set},
    {"clipboard-clear", acts, build_clipboard_clear},
    {"dismiss-notification", acts, build_dismiss_notification},
    {"notification-action", acts, build_notification_action},
    {"dismiss-all-notifications", acts, build_dismiss_all_notifications},
    {"hover", acts, build_hover},
    {"drag", acts, build_drag},
    {"mouse-move", acts, build_mouse<false>},
    {"mouse-click", acts, build_mouse<true>},
    {"mouse-wheel", acts, build_mouse_wheel},
};

// Returns a pointer into the static table, which stays valid for the whole run, or null for an
// unknown name.
const CommandRow* command_row(std::string_view name) {
  for (const auto& row : command_rows)
    if (row.name == name) return &row;
  return nullptr;
}


}  // namespace

std::string number_text(double value) {
  // Negative zero also equals zero, so it is written as `0` and not as `-0`.
  if (value == 0) return "0";
  // Fixed notation writes out every digit, so 1e21 becomes a 1 and 21 zeros with no exponent. The
  // longest finite doubles take a little over 300 characters, which fits in this buffer.
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buf.data(), end);
}

// Builds one command from start to finish. For `click` with `ref` `@s1:e2` and `timeout_ms` 5000,
// the arguments are click, @s1:e2 and --timeout-ms=5000, the target is the ref, and the deadline
// is 15 s.
Checked<DesktopCommand> desktop_command_args(json::Value request) {
  if (!request.is_object()) return refuse("the request is an object with a `command`");
  Builder b{Fields(std::move(request.as_object())), {}};
  TRY_READ(command, b.fields.required_text("command"));
  b.cmd.command = command;
  // The command's name is the first argument, so builders only append after it.
  b.cmd.args = {command};
  const CommandRow* row = command_row(command);
  if (!row) return refuse(fmt::format("`{}` is not a desktop command", command));
  b.cmd.acts = row->acts;
  TRY_STEP(row->fields(b));
  // Has to run after the builder, when the known fields are gone. It makes a misspelled field an
  // error the agent can see, instead of a setting that quietly has no effect.
  if (auto left = b.fields.first_left()) return refuse(fmt::format("`{}` does not take `{}`", command, *left));
  return std::move(b.cmd);
}

// All or nothing: the first bad step refuses the batch, with its number counted from 1, and none
// of the earlier steps is returned. An empty list gives an empty result.
Checked<std::vector<DesktopCommand>> desktop_batch_steps(std::vector<json::Value> steps) {
  std::vector<DesktopCommand> out;
  std::size_t n = 0;
  for (auto& step : steps) {
    ++n;
    auto built = desktop_command_args(std::move(step));
    if (!built) return refuse(fmt::format("step {}: {}", n, built.error()));
    // Tested after the step was built, so a screenshot with bad fields gets the refusal for those
    // fields first.
    if (built->command == "screenshot")
      return refuse(fmt::format("step {}: `screenshot` returns an image, so it runs on its own", n));
    out.push_back(std::move(*built));
  }
  return out;
}

}  // namespace tessarin::engine::computer_use
