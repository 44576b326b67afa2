/*
 * Runs the app-mode operations over `AppProvider`: listing apps, describing one app and acting
 * inside it. Each passes `begin_call` and holds the guard until it returns, so they never overlap.
 * A description stores an `AppEntry` under the app's process id. An action takes that entry out,
 * resolves its element number or image point against it, acts, waits for the window to settle and
 * describes the app again, which stores a fresh entry. An action therefore needs an earlier
 * description of the same process, and its numbers expire once an action has gone through.
 */
#include "engine/computer_use/app_mode.hpp"

#include <fmt/format.h>

#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/computer_use/app_actions.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "engine/computer_use/pixels.hpp"

namespace tessarin::engine::computer_use {

namespace {

using Kind = ComputerUseError::Kind;
using namespace std::chrono_literals;

// `Other` leaves the switch for `backend_error`, which still tells a missing permission from a
// plain text.
ComputerUseError app_error(const AppError& e) {
  switch (e.kind) {
    case AppError::Kind::NeedsFront: return ComputerUseError::of(Kind::NeedsFront, e.app);
    case AppError::Kind::SecureInput: return ComputerUseError::of(Kind::SecureInput);
    case AppError::Kind::Other: break;
  }
  return backend_error(e.error);
}

// The filter keeps off-limits apps out of the search, and the answer is checked again, so an
// off-limits app is refused whatever the provider returns.
CuResult<AppInfo> resolve_app(ComputerUse& cu, const std::string& name) {
  auto found = cu.apps()->find_app(name, [](const AppInfo& a) { return !off_limits_reason(a); });
  if (!found) return cu_fail(app_error(found.error()));
  if (auto reason = off_limits_reason(*found)) return cu_fail(ComputerUseError::off_limits(found->name, std::string(*reason)));
  return *found;
}

// `description` names the step that was asked for; `message` is the back end's report. The note
// adds the final period, so `message` should come without one.
struct ActionPair {
  std::string description;
  std::string message;
};

// Replaces the entry stored for the process id, so numbers from an older state stop counting.
// `previous` is the thumbnail to compare with; `action` is set after an action and chooses the
// wording of the note. An error return stores nothing.
CuResult<DesktopToolResult> describe_app_state(ComputerUse& cu, const AppInfo& app,
                                               const std::optional<std::string>& window_title,
                                               const std::optional<std::vector<std::uint8_t>>& previous,
                                               const std::optional<ActionPair>& action) {
  auto snapshot = cu.apps()->app_state(app, window_title);
  if (!snapshot) return cu_fail(app_error(snapshot.error()));
  // The switch may have gone off while the app was being read; then neither the result nor an
  // entry is kept.
  if (!cu.enabled()) return cu_fail(ComputerUseError::of(Kind::TurnedOffDuring));
  DesktopToolResult r;
  r.app = app.name;
  r.app_id = app.bundle_id;
  r.window = snapshot->window_title;
  r.tree = element_list_text(*snapshot);
  std::optional<std::vector<std::uint8_t>> luma;
  std::uint32_t W = 0, H = 0;
  // 1 is changed, 0 is not visibly changed, 2 is unknown because a picture or an earlier thumbnail
  // is lacking. With 2, `window_changed` stays unset and the note claims nothing about the window.
  int change = 2;
  if (const auto* picture = std::get_if<Capture>(&snapshot->image)) {
    std::tie(W, H) = fit_size(picture->width, picture->height);
    auto png = encode_png(resize_area(*picture, W, H));
    if (!png) return cu_fail(backend_error(png.error()));
    r.image = std::move(*png);
    r.image_size = std::pair{W, H};
    // Made from the full capture, not the resized picture. The settle loop does the same, so
    // compared thumbnails are made alike.
    luma = change_thumbnail(*picture);
    if (previous) change = change_ratio(*previous, *luma) >= visible_change ? 1 : 0;
  }
  if (change != 2) r.window_changed = change == 1;
  if (action) {
    r.action = action->description;
    r.note = change == 1 ? action->message + ". The window changed."
             : change == 0
                 ? action->message +
                       ". The window did not visibly change; check the tree, and if the step needed the app in front, "
                       "use the whole-screen tools (screenshot, computer_action)."
                 : action->message + ".";
  } else {
    r.note = fmt::format(
        "{} in the background. Act on an element by its number (preferred) or on a point of this image ({}); your "
        "pointer actions do not move the user's pointer. Numbers refer to this state only.",
        app.name, r.image ? fmt::format("{}x{} pixels", W, H) : std::string("no image"));
  }
  // `why` points into the snapshot, so this must run before the snapshot is moved into the state
  // below.
  if (const auto* why = std::get_if<std::string>(&snapshot->image)) r.note += fmt::format(" No window image: {}.", *why);
  const bool has_image = r.image.has_value();
  cu.with_state([&](ComputerUseState& s) {
    // `W` and `H` are the size of the picture sent, not of the capture, because the agent gives
    // its points in that picture's pixels. Both stay 0 without one, which `has_image` guards.
    s.app_states.insert_or_assign(app.pid, AppEntry{app, std::move(*snapshot), std::move(luma), window_title, has_image, W, H});
  });
  return r;
}

// The number printed by `element_list_text` is used directly as an index into `targets`, so a
// provider must fill `elements` and `targets` in the same order. With 5 targets, 4 is the last
// valid number and 5 is refused with "0 to 4".
CuResult<ActionTarget> element_target(const AppEntry& entry, std::uint64_t n) {
  const auto count = entry.snapshot.targets.size();
  if (n < count) return entry.snapshot.targets[n];
  return cu_fail(ComputerUseError::message(fmt::format(
      "{} has no element {} in its latest state (0 to {}). Use a number from the latest get_app_state or action "
      "result.",
      entry.app.name, n, count == 0 ? 0 : count - 1)));
}

// An element number wins over a point; `x` and `y` are then ignored.
CuResult<ActionTarget> resolve_target(ComputerUse& cu, const AppEntry& entry, std::optional<std::uint64_t> n, double x,
                                      double y) {
  if (n) return element_target(entry, *n);
  if (!entry.has_image) return cu_fail(ComputerUseError::message("This state has no window image; use element numbers."));
  // The upper bounds are exclusive: in an image 800 wide, x = 799.5 passes and 800 does not. The
  // finite check is needed because NaN would slip through every comparison.
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= entry.width || y >= entry.height)
    return cu_fail(ComputerUseError::message(fmt::format("({}, {}) is outside the app's latest image, which is {}x{} pixels.",
                                                         number_text(x), number_text(y), entry.width, entry.height)));
  // The point goes to the provider as a fraction of the window, independent of the resize, and 0.5
  // aims at the pixel's middle: x = 199 at width 800 gives 199.5 / 800 = 0.249375.
  auto target = cu.apps()->point_target(entry.snapshot, (x + 0.5) / entry.width, (y + 0.5) / entry.height);
  if (!target) return cu_fail(app_error(target.error()));
  return *target;
}

}  // namespace

// Writes one line per element, indented two spaces per depth. Element 3 at depth 1, a disabled
// "button" named "Save" with the action "press", reads `3   button "Save" (disabled) [press]`.
std::string element_list_text(const AppSnapshot& snapshot) {
  std::string out;
  for (std::size_t i = 0; i < snapshot.elements.size(); ++i) {
    const auto& e = snapshot.elements[i];
    out += fmt::format("{} {}{}", i, std::string(2 * e.depth, ' '), e.role);
    if (!e.name.empty()) out += fmt::format(" \"{}\"", e.name);
    // A password field's value is never written, even when the provider supplies one.
    if (e.secure) {
      out += " (password)";
    } else if (e.value && !e.value->empty()) {
      // Long values are cut so one field can't flood the list: 1000 characters show the first 300
      // and then "(+700 chars)". The count is taken from the raw value, before escaping.
      const auto shown = text::first_chars(*e.value, 300);
      std::string escaped;
      for (char c : shown) {
        // A raw newline would break the rule of one line per element.
        if (c == '\n') escaped += "\\n";
        else escaped += c;
      }
      out += fmt::format(" = \"{}\"", escaped);
      const auto total = text::char_count(*e.value);
      if (total > 300) out += fmt::format(" …(+{} chars)", total - 300);
    }
    std::vector<std::string_view> flags;
    if (!e.enabled) flags.push_back("disabled");
    if (e.focused) flags.push_back("focused");
    if (e.selected) flags.push_back("selected");
    if (!flags.empty()) out += fmt::format(" ({})", fmt::join(flags, ", "));
    if (!e.actions.empty()) out += fmt::format(" [{}]", fmt::join(e.actions, ", "));
    out += '\n';
  }
  if (snapshot.hidden != 0)
    out += fmt::format("… {} more elements not listed; scroll or use a more specific part of the window\n", snapshot.hidden);
  return out;
}

// Off-limits apps are listed but marked, so the agent learns not to ask for them.
CuResult<std::string> list_apps_op(ComputerUse& cu, const std::string& caller) {
  if (!cu.apps()) return cu_fail(ComputerUseError::of(Kind::Unsupported));
  auto guard = cu.begin_call(caller);
  if (!guard) return cu_fail(std::move(guard.error()));
  auto apps = cu.apps()->list_apps();
  // There is no `DesktopToolResult` to hand to `finish_app_call`, so the busy flag set by
  // `begin_call` is cleared here, before the error return, or a failed listing would leave it on.
  cu.status_channel().modify([](api::ComputerUseStatus& s) { s.busy = false; });
  if (!apps) return cu_fail(app_error(apps.error()));
  std::string text;
  for (const auto& a : *apps) {
    text += a.name;
    if (a.bundle_id) text += fmt::format(" ({})", *a.bundle_id);
    if (a.active) text += " — active";
    if (off_limits_reason(a)) text += " — off limits";
    text += '\n';
  }
  text += "\nOther installed apps can be opened by name with get_app_state; they start in the background.";
  return text;
}

CuResult<DesktopToolResult> get_app_state_op(ComputerUse& cu, const std::string& caller, const std::string& name) {
  if (!cu.apps()) return cu_fail(ComputerUseError::of(Kind::Unsupported));
  auto guard = cu.begin_call(caller);
  if (!guard) return cu_fail(std::move(guard.error()));
  // The work sits in a lambda so that every early return still goes through `finish_app_call`,
  // which clears the busy flag and publishes the outcome.
  auto run = [&]() -> CuResult<DesktopToolResult> {
    auto app = resolve_app(cu, name);
    if (!app) return cu_fail(std::move(app.error()));
    // Copies the thumbnail of the last state of this process, if any, so the result can tell
    // whether the window changed since then.
    auto previous = cu.with_state([&](ComputerUseState& s) -> std::optional<std::vector<std::uint8_t>> {
      auto it = s.app_states.find(app->pid);
      return it == s.app_states.end() ? std::nullopt : it->second.luma;
    });
    return describe_app_state(cu, *app, std::nullopt, previous, std::nullopt);
  };
  return cu.finish_app_call(run());
}

// The request is checked before the provider and the gate, so a malformed one gets its own error
// text even where app mode is unsupported, and never takes ownership.
CuResult<DesktopToolResult> app_action_op(ComputerUse& cu, const std::string& caller, const std::string& name,
                                          const api::AppActionRequest& r) {
  if (auto checked = check_app_action(r); !checked) return cu_fail(ComputerUseError::message(std::move(checked.error())));
  if (!cu.apps()) return cu_fail(ComputerUseError::of(Kind::Unsupported));
  auto guard = cu.begin_call(caller);
  if (!guard) return cu_fail(std::move(guard.error()));
  auto run = [&]() -> CuResult<DesktopToolResult> {
    auto app = resolve_app(cu, name);
    if (!app) return cu_fail(std::move(app.error()));
    const auto kind = text::ascii_lower(text::trim(r.action));
    // The unchecked `.value()` here and the dereferences below rely on `check_app_action` having
    // accepted the request.
    const auto index = read_element_index(r.element_index).value();
    const auto target_text =
        index ? fmt::format("element {}", *index) : fmt::format("({}, {})", number_text(r.x.value_or(0)), number_text(r.y.value_or(0)));
    const auto button = r.button ? text::ascii_lower(*r.button) : std::string("left");
    const auto clicks = r.clicks.value_or(1);
    const auto direction = r.direction ? text::ascii_lower(*r.direction) : std::string();
    std::string description;
    if (kind == "click")
      description = fmt::format("{}{} {} in {}", button == "left" ? "" : button + "-", clicks == 2 ? "double-click" : "click",
                                target_text, app->name);
    else if (kind == "perform_secondary_action")
      description = fmt::format("{} on element {} in {}", *r.secondary_action, *index, app->name);
    else if (kind == "set_value") description = fmt::format("set element {} in {}", *index, app->name);
    else if (kind == "type_text") description = fmt::format("type {} characters in {}", text::char_count(*r.text), app->name);
    else if (kind == "press_key") description = fmt::format("press {} in {}", parse_key_chord(*r.key)->text, app->name);
    else description = fmt::format("scroll {} {} at {} in {}", direction, r.amount.value_or(1), target_text, app->name);

    // Takes the entry out rather than copying it. From here on, a return that neither calls
    // `put_back` nor reaches the new description leaves the app without a state, and the agent
    // must call `get_app_state` again.
    auto entry = cu.with_state([&](ComputerUseState& s) -> std::optional<AppEntry> {
      auto it = s.app_states.find(app->pid);
      if (it == s.app_states.end()) return std::nullopt;
      auto taken = std::move(it->second);
      s.app_states.erase(it);
      return taken;
    });
    if (!entry)
      return cu_fail(ComputerUseError::message(fmt::format(
          "Call get_app_state for {} first: element numbers and image points come from its latest state.", app->name)));
    // For failures where the old numbers should stay usable. It stores a copy, so `entry` remains
    // valid.
    auto put_back = [&] { cu.with_state([&](ComputerUseState& s) { s.app_states.insert_or_assign(app->pid, *entry); }); };
    auto build = [&]() -> CuResult<AppAction> {
      auto target = [&]() { return resolve_target(cu, *entry, index, r.x.value_or(0), r.y.value_or(0)); };
      if (kind == "click") {
        auto t = target();
        if (!t) return cu_fail(std::move(t.error()));
        const auto b = button == "right" ? MouseButton::Right : button == "middle" ? MouseButton::Middle : MouseButton::Left;
        return AppAction(AppClick{*t, b, clicks});
      }
      if (kind == "scroll") {
        auto t = target();
        if (!t) return cu_fail(std::move(t.error()));
        const std::uint8_t d = direction == "up" ? 0 : direction == "down" ? 1 : direction == "left" ? 2 : 3;
        return AppAction(AppScroll{*t, d, r.amount.value_or(1)});
      }
      if (kind == "perform_secondary_action") {
        auto t = element_target(*entry, *index);
        if (!t) return cu_fail(std::move(t.error()));
        return AppAction(AppSecondary{*t, *r.secondary_action});
      }
      if (kind == "set_value") {
        // Password fields are refused before the provider is asked to act, whatever value was
        // given.
        if (*index < entry->snapshot.elements.size() && entry->snapshot.elements[*index].secure)
          return cu_fail(ComputerUseError::of(Kind::SecureInput));
        auto t = element_target(*entry, *index);
        if (!t) return cu_fail(std::move(t.error()));
        const auto& v = *r.value;
        // A string is used as it is, without quotes; other values become their JSON text, so the
        // number 5 is set as "5".
        std::string value = v.is_string() ? v.as_string() : v.is_bool() ? (v.as_bool() ? "true" : "false") : json::write(v);
        return AppAction(AppSetValue{*t, std::move(value)});
      }
      if (kind == "type_text") return AppAction(AppType{*r.text});
      return AppAction(AppPress{*parse_key_chord(*r.key)});
    };
    auto action = build();
    if (!action) {
      put_back();
      return cu_fail(std::move(action.error()));
    }
    // A failed act puts the entry back, so the agent can retry with the same numbers. After a
    // successful one the window may differ, and the old entry is not restored.
    auto outcome = cu.apps()->act(*app, *action);
    if (!outcome) {
      put_back();
      return cu_fail(app_error(outcome.error()));
    }
    if (!cu.enabled()) return cu_fail(ComputerUseError::of(Kind::TurnedOffDuring));
    // Prefers the window the back end reports after the action, and otherwise keeps the title this
    // state was asked for.
    const auto window = outcome->window_title ? outcome->window_title : entry->window_title;
    if (auto paused = cu.pause(ComputerUse::after_action_delay); !paused) return cu_fail(std::move(paused.error()));
    // The settle limit counts from here, after the first delay of 300 ms, so waiting can take
    // about 1.8 s in all plus the time of the captures.
    const auto start = cu.clock().now();
    if (auto first = cu.apps()->capture_window(*app, entry->snapshot)) {
      auto previous = change_thumbnail(*first);
      // Compares each capture with the one before it, not with the first, and stops once two in a
      // row look alike. A failed capture just ends the waiting; the description below reports the
      // window's real state.
      while (cu.clock().now() - start < ComputerUse::settle_limit) {
        if (auto paused = cu.pause(ComputerUse::poll_interval); !paused) return cu_fail(std::move(paused.error()));
        auto next = cu.apps()->capture_window(*app, entry->snapshot);
        if (!next) break;
        auto current = change_thumbnail(*next);
        const float d = change_ratio(previous, current);
        previous = std::move(current);
        if (d < visible_change) break;
      }
    }
    // `entry->luma` is the picture from before the action, so the verdict covers the action's
    // whole effect, not the last poll.
    return describe_app_state(cu, *app, window, entry->luma, ActionPair{description, outcome->message});
  };
  return cu.finish_app_call(run());
}

}  // namespace tessarin::engine::computer_use
