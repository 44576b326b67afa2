/*
 * Carries out one agent action on the whole screen and returns a fresh image with a note on what
 * changed. A request is parsed into a typed action, its image coordinates are mapped to screen
 * pixels through the latest frame, the target app is checked, and the action becomes a list of
 * input steps that are sent one by one. judge_screen_change then waits for the screen to settle
 * and compares it with the last full screenshot; a zoom sends no input and returns its own image.
 * The shared ComputerUseState holds the frame counter, the latest frame, the last thumbnail and
 * the last missed click, so an image has to be taken before the first action.
 */
#include "engine/computer_use/screen_actions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/computer_use/pixels.hpp"

namespace tessarin::engine::computer_use {

namespace {

using namespace std::chrono_literals;
using Kind = ComputerUseError::Kind;
using Ms = std::chrono::milliseconds;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string point_text(ImagePoint p) { return fmt::format("({}, {})", number_text(p.x), number_text(p.y)); }

// Converting an out-of-range double to an integer is undefined, so values are pinned to the int32
// limits and NaN becomes 0.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

const char* direction_word(ScrollDirection d) {
  switch (d) {
    case ScrollDirection::Up: return "Up";
    case ScrollDirection::Down: return "Down";
    case ScrollDirection::Left: return "Left";
    case ScrollDirection::Right: return "Right";
  }
  return "Down";
}

void push_click(std::vector<InputStep>& steps, MouseButton button) {
  steps.push_back(ButtonStep{button, true});
  steps.push_back(Pause{30ms});
  steps.push_back(ButtonStep{button, false});
}

void push_key_tap(std::vector<InputStep>& steps, Key key) {
  // The press copies the key and the release moves it, so the press has to be built first.
  steps.push_back(KeyEvent{key, true});
  steps.push_back(KeyEvent{std::move(key), false});
}

// The release a press owes.
std::optional<InputStep> release_of(const InputStep& step) {
  // Also answers for a step that is itself a release, which lets run_input_steps find and drop the
  // matching debt. Steps that hold nothing down, such as moves and pauses, give nothing.
  if (const auto* b = std::get_if<ButtonStep>(&step)) return InputStep(ButtonStep{b->button, false});
  if (const auto* k = std::get_if<KeyEvent>(&step)) return InputStep(KeyEvent{k->key, false});
  return std::nullopt;
}
bool is_press(const InputStep& step) {
  if (const auto* b = std::get_if<ButtonStep>(&step)) return b->press;
  if (const auto* k = std::get_if<KeyEvent>(&step)) return k->press;
  return false;
}

// Lets go in the reverse order of pressing. Send errors are ignored because the caller is already
// returning a failure and the remaining releases must still be tried.
void send_owed(ComputerUse& cu, std::vector<InputStep>& owed) {
  for (auto it = owed.rbegin(); it != owed.rend(); ++it) (void)cu.backend().send(*it);
  owed.clear();
}

// Without a point the app in front is checked instead. If the back end gives no app, the check
// passes.
CuResult<void> check_app_at(ComputerUse& cu, std::optional<ScreenPixel> point) {
  auto app = point ? cu.backend().app_at(point->x, point->y) : cu.backend().front_app();
  if (!app) return {};
  if (auto reason = off_limits_reason(*app)) return cu_fail(ComputerUseError::off_limits(app->name, std::string(*reason)));
  return {};
}

// Keystrokes go to whatever is in front, not to a point, so typing and chords use this check.
// Secure input is tested first and refuses regardless of the app.
CuResult<void> check_front_app(ComputerUse& cu) {
  if (cu.backend().secure_input()) return cu_fail(ComputerUseError::of(Kind::SecureInput));
  return check_app_at(cu, std::nullopt);
}

// The editor in front would open its own terminal at the chord.
CuResult<void> check_editor_terminal(ComputerUse& cu, const KeyChord& chord) {
  // The editor itself may be operated, so this only looks at the app when the chord is one that
  // could open a terminal. The name is passed along with the bundle id because
  // has_built_in_terminal matches on either.
  if (!opens_editor_terminal(chord)) return {};
  auto app = cu.backend().front_app();
  if (app && has_built_in_terminal({app->name, app->bundle_id, app->pid}))
    return cu_fail(ComputerUseError::message(editor_terminal_refusal(chord.text, app->name)));
  return {};
}

// Refuses a click that lands near, but not on, the last click that changed nothing. After a miss
// at (100, 100), a click at (112, 116) is 20 pixels away and is refused, while one at (100, 125)
// is 25 away and passes. The very same point may be tried again, and a click placed on a zoom
// image is exempt.
CuResult<void> check_no_nudge(ComputerUse& cu, api::FrameKind kind, ScreenPixel at) {
  if (kind == api::FrameKind::Zoom) return {};
  auto miss = cu.with_state([](ComputerUseState& s) { return s.last_click_miss; });
  if (!miss) return {};
  // Widened to double before subtracting, so that distant int32 coordinates cannot overflow.
  const double dx = double(miss->x) - at.x, dy = double(miss->y) - at.y;
  const double distance = std::sqrt(dx * dx + dy * dy);
  if (distance > 0 && distance <= 24) {
    auto e = ComputerUseError::of(Kind::ClickMiss);
    e.distance = distance;
    return cu_fail(e);
  }
  return {};
}

CuResult<ScreenOutcome> zoom_into(ComputerUse& cu, const ImageGeometry& g, const ZoomAction& z, std::string description) {
  // The number is only reserved here. The counter moves once the capture and the encoding have
  // succeeded, so a failed zoom leaves the latest frame and its number as they were.
  const auto next = cu.with_state([](ComputerUseState& s) { return s.frame_counter + 1; });
  auto region = zoom_region(g, next, z.x, z.y, z.width, z.height);
  if (!region) return cu_fail(ComputerUseError::message(std::move(region.error())));
  auto cap = cu.backend().capture({region->x, region->y, region->width, region->height});
  if (!cap) return cu_fail(backend_error(cap.error()));
  auto png = encode_png(resize_area(*cap, region->out_width, region->out_height));
  if (!png) return cu_fail(backend_error(png.error()));
  // Asked again after the capture, so that an image taken while the feature was being turned off
  // is not handed out.
  if (!cu.enabled()) return cu_fail(ComputerUseError::of(Kind::TurnedOffDuring));
  cu.with_state([&](ComputerUseState& s) {
    s.frame_counter = region->id;
    // From here on coordinates are read as pixels of the zoom image. last_luma is left alone, so
    // the next action is still compared with the last full screenshot rather than with the
    // magnified part.
    s.latest_frame = Frame{region->id, {region->x, region->y, region->width, region->height}, region->out_width,
                           region->out_height, api::FrameKind::Zoom};
    s.last_click_miss.reset();
  });
  ScreenOutcome out;
  out.png = std::move(*png);
  out.id = region->id;
  out.region = {region->x, region->y, region->width, region->height};
  out.width = region->out_width;
  out.height = region->out_height;
  out.kind = api::FrameKind::Zoom;
  out.action = std::move(description);
  out.note = fmt::format(
      "Zoom {} shows screen pixels {}x{} at ({}, {}) magnified to {}x{}. Coordinates in the next action are pixels of "
      "this zoom image; after that action you get a full screenshot again.",
      region->id, region->width, region->height, region->x, region->y, region->out_width, region->out_height);
  return out;
}

}  // namespace

// Checks run from general to specific: the action word, fields that do not belong to it, then
// required fields and ranges. It touches neither the screen nor the state, so a malformed request
// is refused before a call begins.
Checked<ParsedAction> parse_computer_use_action(const api::ActionRequest& r) {
  const auto kind = text::ascii_lower(text::trim(r.action));
  static const std::vector<std::string_view> kinds = {"click", "move", "drag", "scroll", "type", "key", "wait", "zoom"};
  if (kind == "screenshot") return refuse("Use the screenshot tool to look; it is not an action.");
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    return refuse(fmt::format("Unknown action `{}`. Use one of: click, move, drag, scroll, type, key, wait, zoom.", kind));
  struct Field {
    std::string_view name;
    bool given;
    std::vector<std::string_view> kinds;
  };
  // Pairs each field with the actions that may carry it. A stray field is refused rather than
  // ignored, so a `click` that also has `text` does nothing instead of silently dropping half of
  // the request.
  const std::vector<Field> fields = {
      {"x", r.x.has_value(), {"click", "move", "drag", "scroll", "zoom"}},
      {"y", r.y.has_value(), {"click", "move", "drag", "scroll", "zoom"}},
      {"to_x", r.to_x.has_value(), {"drag"}},
      {"to_y", r.to_y.has_value(), {"drag"}},
      {"button", r.button.has_value(), {"click"}},
      {"clicks", r.clicks.has_value(), {"click"}},
      {"direction", r.direction.has_value(), {"scroll"}},
      {"amount", r.amount.has_value(), {"scroll"}},
      {"text", r.text.has_value(), {"type"}},
      {"keys", r.keys.has_value(), {"key"}},
      {"seconds", r.seconds.has_value(), {"wait"}},
      {"width", r.width.has_value(), {"zoom"}},
      {"height", r.height.has_value(), {"zoom"}},
  };
  for (const auto& f : fields)
    if (f.given && std::find(f.kinds.begin(), f.kinds.end(), kind) == f.kinds.end())
      return refuse(fmt::format(
          "`{}` does not belong to a `{}` action. Send one action per call and look at its result before the next one.",
          f.name, kind));
  auto need = [&](const std::optional<double>& v, std::string_view name) -> Checked<double> {
    if (!v) return refuse(fmt::format("a `{}` action needs `{}`", kind, name));
    return *v;
  };
// Declares a const double named var, or returns the refusal from the enclosing function. It
// expands to several statements, so it cannot be the body of an if without braces.
#define NEED(var, field)                                   \
  auto var##_r = need(r.field, #field);                    \
  if (!var##_r) return refuse(std::move(var##_r.error())); \
  const double var = *var##_r
  if (kind == "click") {
    NEED(x, x);
    NEED(y, y);
    ClickAction c{{x, y}};
    if (r.button) {
      // "left" is accepted without an assignment, so it gives the same button as leaving the field
      // out: the default of ClickAction.
      const auto b = text::ascii_lower(*r.button);
      if (b == "right") c.button = MouseButton::Right;
      else if (b == "middle") c.button = MouseButton::Middle;
      else if (b != "left") return refuse(fmt::format("`button` is left, right or middle, not `{}`", b));
    }
    c.clicks = r.clicks.value_or(1);
    if (c.clicks != 1 && c.clicks != 2) return refuse("`clicks` is 1 (single) or 2 (double)");
    const char* prefix = c.button == MouseButton::Right ? "right " : c.button == MouseButton::Middle ? "middle " : "";
    auto d = fmt::format("{}{} at {}", prefix, c.clicks == 2 ? "double-click" : "click", point_text(c.at));
    return ParsedAction{c, std::move(d)};
  }
  if (kind == "move") {
    NEED(x, x);
    NEED(y, y);
    return ParsedAction{MoveAction{{x, y}}, "move to " + point_text({x, y})};
  }
  if (kind == "drag") {
    NEED(x, x);
    NEED(y, y);
    NEED(tx, to_x);
    NEED(ty, to_y);
    return ParsedAction{DragAction{{x, y}, {tx, ty}}, fmt::format("drag {} to {}", point_text({x, y}), point_text({tx, ty}))};
  }
  if (kind == "scroll") {
    NEED(x, x);
    NEED(y, y);
    ScrollAction s{{x, y}};
    // A missing direction becomes an empty string and falls through to the same refusal as an
    // unknown word.
    const auto d = r.direction ? text::ascii_lower(*r.direction) : std::string();
    if (d == "up") s.direction = ScrollDirection::Up;
    else if (d == "down") s.direction = ScrollDirection::Down;
    else if (d == "left") s.direction = ScrollDirection::Left;
    else if (d == "right") s.direction = ScrollDirection::Right;
    else return refuse("a `scroll` needs `direction`: up, down, left or right");
    s.amount = r.amount.value_or(3);
    if (s.amount < 1 || s.amount > 20) return refuse("`amount` is 1 to 20 wheel steps");
    auto desc = fmt::format("scroll {} {} at {}", direction_word(s.direction), s.amount, point_text(s.at));
    return ParsedAction{s, std::move(desc)};
  }
  if (kind == "type") {
    if (!r.text || r.text->empty()) return refuse("a `type` action needs non-empty `text`");
    // Counts characters rather than bytes, so accented text gets the same limit as plain ASCII.
    // The description carries only this count, not the text.
    const auto n = text::char_count(*r.text);
    if (n > 2000) return refuse("`text` is limited to 2000 characters per action");
    return ParsedAction{TypeAction{*r.text}, fmt::format("type {} characters", n)};
  }
  if (kind == "key") {
    if (!r.keys) return refuse("a `key` action needs `keys`");
    auto chord = parse_key_chord(*r.keys);
    if (!chord) return refuse(std::move(chord.error()));
    auto desc = "press " + chord->text;
    return ParsedAction{KeyAction{std::move(*chord)}, std::move(desc)};
  }
  if (kind == "wait") {
    const double s = r.seconds.value_or(1);
    // The range test is negated so that NaN is refused as well.
    if (!(s >= 0 && s <= 10)) return refuse("`seconds` is 0 to 10");
    return ParsedAction{WaitAction{s}, fmt::format("wait {} s", number_text(s))};
  }
  // Only `zoom` gets this far: the other accepted kinds have returned above. A kind added to the
  // list needs its own branch before this point, or it would be parsed as a zoom.
  NEED(x, x);
  NEED(y, y);
  NEED(w, width);
  NEED(h, height);
#undef NEED
  return ParsedAction{ZoomAction{x, y, w, h},
                      fmt::format("zoom into {}x{} at ({}, {})", number_text(w), number_text(h), number_text(x), number_text(y))};
}

// Maps the centre of an image pixel to the screen pixel that contains it. With 1920 screen pixels
// shown in 1280, x = 100 gives 100.5 * 1920 / 1280 = 150.75, so 150, and the last column, 1279,
// gives 1919. The origin is added last, which places points from a zoom or an offset display
// correctly.
Checked<ScreenPixel> map_image_point(const ImageGeometry& g, double x, double y) {
  // The right and bottom edges are exclusive: x = 1280 is outside an image 1280 wide. Points
  // outside are refused, not pulled to the edge, since they suggest coordinates from another
  // image.
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= g.iw || y >= g.ih)
    return refuse(fmt::format(
        "({}, {}) is outside the latest image, which is {}x{} pixels. Coordinates are pixels of the most recent "
        "screenshot or zoom.",
        number_text(x), number_text(y), g.iw, g.ih));
  auto axis = [](std::int32_t origin, std::uint32_t covered, std::uint32_t image, double v) {
    const double mapped = std::floor((std::floor(v) + 0.5) * covered / image);
    const double clamped = std::clamp(mapped, 0.0, double(covered) - 1);
    return saturate(double(origin) + clamped);
  };
  return ScreenPixel{axis(g.ox, g.cw, g.iw, x), axis(g.oy, g.ch, g.ih, y)};
}

Checked<ZoomRegion> zoom_region(const ImageGeometry& g, std::uint64_t id, double x, double y, double w, double h) {
  const auto bad = [] { return refuse("a zoom region needs a positive width and height inside the latest image"); };
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return bad();
  // A region that sticks out is cut to the image; it is refused only when nothing of it is left
  // inside.
  const double left = std::max(x, 0.0), right = std::min(x + w, double(g.iw));
  const double top = std::max(y, 0.0), bottom = std::min(y + h, double(g.ih));
  if (left >= right || top >= bottom) return bad();
  // Converts one side to screen pixels, rounding outwards so that partly covered pixels are
  // included. A side shorter than 16 pixels grows around its centre, or to the whole covered
  // length if that is smaller. With 1920 pixels shown in 1280, 100 to 104 becomes 150 to 156,
  // centre 153, and the result is 145 to 161.
  auto axis = [](std::int32_t origin, std::uint32_t covered, std::uint32_t image, double lo, double hi) {
    const double s = double(covered) / image;
    const std::int64_t a = saturate(std::floor(lo * s)), b = saturate(std::ceil(hi * s));
    const std::int64_t span = std::min<std::int64_t>(covered, 16);
    std::int64_t start, end;
    if (b - a >= span) {
      start = std::max<std::int64_t>(origin + a, origin);
      end = std::min<std::int64_t>(origin + std::int64_t(covered), origin + b);
    } else {
      const std::int64_t centre = ((origin + a) + (origin + b)) / 2;
      start = centre - span / 2;
      // Near an edge the widened span slides back inside instead of shrinking: 0 to 4 in the same
      // image would start at -5 and becomes 0 to 16.
      if (start < origin) start = origin;
      if (start > origin + std::int64_t(covered) - span) start = origin + std::int64_t(covered) - span;
      end = start + span;
    }
    return std::pair<std::int64_t, std::int64_t>{start, end - start};
  };
  const auto [sx, width] = axis(g.ox, g.cw, g.iw, left, right);
  const auto [sy, height] = axis(g.oy, g.ch, g.ih, top, bottom);
  double scale = std::min(1280.0 / width, 800.0 / height);
  if (std::isnan(scale)) scale = 1280.0 / width;
  // Unlike fit_size this may enlarge, up to 8 times. A 16x16 region comes out as 128x128, and a
  // 400x300 one is limited by the height to 1067x800.
  scale = std::min(scale, 8.0);
  auto side = [](double v) {
    const double r = std::round(v);
    return r < 1 ? 1u : r > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
  };
  return ZoomRegion{id, static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy), static_cast<std::uint32_t>(width),
                    static_cast<std::uint32_t>(height), side(width * scale), side(height * scale)};
}

// Only builds the list; nothing is sent here. The points must already be screen pixels, and p.b is
// read for a drag alone. Typing and chords use neither point.
std::vector<InputStep> build_input_steps(const ComputerAction& action, const MappedPoints& p) {
  std::vector<InputStep> steps;
  auto move = [&](ScreenPixel at) { steps.push_back(MoveTo{at.x, at.y}); };
  if (const auto* c = std::get_if<ClickAction>(&action)) {
    move(p.a);
    steps.push_back(Pause{40ms});
    push_click(steps, c->button);
    if (c->clicks == 2) {
      steps.push_back(Pause{70ms});
      push_click(steps, c->button);
    }
  } else if (std::holds_alternative<MoveAction>(action)) {
    move(p.a);
  } else if (std::holds_alternative<DragAction>(action)) {
    move(p.a);
    steps.push_back(Pause{40ms});
    steps.push_back(ButtonStep{MouseButton::Left, true});
    steps.push_back(Pause{90ms});
    // Moves in twelve even parts with the button held, so the pointer travels instead of jumping.
    // Integer division rounds the points between, but the last one, i = 12, is exactly p.b: from
    // 100 to 150 the first stop is 104, the sixth 125 and the last 150.
    for (std::int32_t i = 1; i <= 12; ++i) {
      steps.push_back(MoveTo{p.a.x + i * (p.b.x - p.a.x) / 12, p.a.y + i * (p.b.y - p.a.y) / 12});
      steps.push_back(Pause{12ms});
    }
    steps.push_back(Pause{90ms});
    steps.push_back(ButtonStep{MouseButton::Left, false});
  } else if (const auto* s = std::get_if<ScrollAction>(&action)) {
    move(p.a);
    steps.push_back(Pause{40ms});
    // The first number is vertical with up positive, the second horizontal with right positive.
    const Wheel wheel = s->direction == ScrollDirection::Up     ? Wheel{1, 0}
                        : s->direction == ScrollDirection::Down ? Wheel{-1, 0}
                        : s->direction == ScrollDirection::Left ? Wheel{0, -1}
                                                                : Wheel{0, 1};
    for (std::uint32_t i = 0; i < s->amount; ++i) {
      steps.push_back(wheel);
      steps.push_back(Pause{25ms});
    }
  } else if (const auto* t = std::get_if<TypeAction>(&action)) {
    const std::string& text = t->text;
    for (std::size_t at = 0; at < text.size();) {
      // Steps to the next UTF-8 boundary, so a character of several bytes is sent whole.
      const auto next = text::next_char_boundary(text, at + 1);
      const auto ch = std::string_view(text).substr(at, next - at);
      if (ch == "\t") {
        push_key_tap(steps, Named{NamedKey::Tab});
        steps.push_back(Pause{4ms});
      } else if (ch == "\n" || ch == "\r") {
        push_key_tap(steps, Named{NamedKey::Enter});
        steps.push_back(Pause{40ms});
        // A Windows line end counts as one Enter. In "a\r\nb" the "\r" at index 1 sends it, and
        // the walk goes on at index 3 with "b".
        if (ch == "\r" && next < text.size() && text[next] == '\n') {
          at = next + 1;
          continue;
        }
      } else {
        steps.push_back(CharStep{std::string(ch)});
        steps.push_back(Pause{4ms});
      }
      at = next;
    }
  } else if (const auto* k = std::get_if<KeyAction>(&action)) {
    // Modifiers go down in the order written and come up in reverse around the key: for
    // ctrl+shift+a, Ctrl down, Shift down, a down, a up, Shift up, Ctrl up.
    for (auto m : k->chord.modifiers) steps.push_back(KeyEvent{ModifierKey{m}, true});
    push_key_tap(steps, k->chord.key);
    for (auto it = k->chord.modifiers.rbegin(); it != k->chord.modifiers.rend(); ++it)
      steps.push_back(KeyEvent{ModifierKey{*it}, false});
  }
  return steps;
}

// Sends the steps in order and keeps a list of the releases still owed. Whichever way it stops
// early, by being turned off or by a failed send, those releases go out first, so no button or
// modifier is left held on the user's desktop.
CuResult<void> run_input_steps(ComputerUse& cu, const std::vector<InputStep>& steps) {
  std::vector<InputStep> owed;
  for (const auto& step : steps) {
    // Asked before each step, pauses included, so turning the feature off takes effect in the
    // middle of a long text.
    if (!cu.enabled()) {
      send_owed(cu, owed);
      return cu_fail(ComputerUseError::of(Kind::TurnedOffDuring));
    }
    if (const auto* pause = std::get_if<Pause>(&step)) {
      if (cu.sleeps()) cu.clock().sleep_blocking(pause->duration);
      continue;
    }
    if (auto release = release_of(step)) {
      // Erasing first keeps each release in the list at most once, and for a release step it
      // settles the debt. The entry is made before the send, so a press that reports failure is
      // still followed by its release.
      std::erase(owed, *release);
      if (is_press(step)) owed.push_back(*release);
    }
    if (auto sent = cu.backend().send(step); !sent) {
      send_owed(cu, owed);
      return cu_fail(backend_error(sent.error()));
    }
  }
  return {};
}

// Waits for the screen to come to rest, then records and returns the final capture. Without an
// action it is a plain screenshot. With one, the result also says how much of the screen changed
// since the last full image; click is the point to remember if nothing did.
CuResult<ScreenOutcome> judge_screen_change(ComputerUse& cu, std::optional<std::string> action,
                                            std::optional<ScreenPixel> click) {
  auto display = cu.backend().primary_display();
  if (!display) return cu_fail(backend_error(display.error()));
  const auto t0 = cu.clock().now();
  auto cap = cu.backend().capture(*display);
  if (!cap) return cu_fail(backend_error(cap.error()));
  auto prev = change_thumbnail(*cap);
  // Ends when two captures in a row are nearly alike, or at settle_limit if something keeps
  // moving, such as a video. Either way the newest capture is the one used, and prev holds its
  // thumbnail.
  while (cu.clock().now() - t0 < ComputerUse::settle_limit) {
    if (auto paused = cu.pause(ComputerUse::poll_interval); !paused) return cu_fail(std::move(paused.error()));
    auto next = cu.backend().capture(*display);
    if (!next) return cu_fail(backend_error(next.error()));
    auto cur = change_thumbnail(*next);
    const float d = change_ratio(prev, cur);
    *cap = std::move(*next);
    prev = std::move(cur);
    if (d < visible_change) break;
  }
  // Turning the feature off during the last wait must leave the state untouched and return no
  // image.
  if (!cu.enabled()) return cu_fail(ComputerUseError::of(Kind::TurnedOffDuring));
  // The counter, thumbnail, frame and miss are updated within one with_state call, so they
  // describe the same image.
  return cu.with_state([&](ComputerUseState& s) -> CuResult<ScreenOutcome> {
    // Advanced before the encoding, so a failure there uses up a number while latest_frame stays
    // the earlier image.
    const auto id = ++s.frame_counter;
    const auto [W, H] = fit_size(cap->width, cap->height);
    auto png = encode_png(resize_area(*cap, W, H));
    if (!png) return cu_fail(backend_error(png.error()));
    ScreenOutcome out;
    out.png = std::move(*png);
    out.action = action;
    out.id = id;
    // Takes the size from the capture rather than from the display, so that later coordinates map
    // onto the pixels really captured.
    out.region = {display->x, display->y, cap->width, cap->height};
    out.width = W;
    out.height = H;
    if (action && s.last_luma) {
      // The baseline is the last full screenshot, not one taken just before the action, so changes
      // that happened in between count too.
      out.fraction = change_ratio(*s.last_luma, prev);
      out.measured = true;
      if (out.fraction >= visible_change) {
        s.last_click_miss.reset();
        out.note =
            "The screen changed after this action. A change shows something happened; it does not prove this action "
            "caused it, so check that it is the result you expected.";
      } else {
        // Only a click records a miss. A move or a keystroke that changes nothing leaves an
        // earlier one in place.
        if (click) s.last_click_miss = click;
        out.note =
            "The screen did not visibly change. That alone is not a failure: the system cannot confirm an injected "
            "event was delivered. If a launch, navigation or dialog should have opened, wait and look again before "
            "retrying or trying another route. For a small target, zoom in before clicking again.";
      }
    } else {
      // A click without a baseline cannot be judged, so the old miss is dropped. A plain
      // screenshot passes no click and keeps it: looking again does not lift the rule in
      // check_no_nudge.
      if (click) s.last_click_miss.reset();
      out.note = fmt::format(
          "Screenshot {} of the primary display, {}x{} (screen {}x{}). Coordinates in the next action are pixels of "
          "this image.",
          id, W, H, cap->width, cap->height);
    }
    s.latest_frame = Frame{id, out.region, W, H, api::FrameKind::Screen};
    // Moved out only now, after the comparison above has used it.
    s.last_luma = std::move(prev);
    return out;
  });
}

CuResult<ScreenOutcome> capture_screenshot(ComputerUse& cu, const std::string& caller) {
  // Held until the function returns, so the capture and finish_screen_call both run inside the
  // call.
  auto guard = cu.begin_call(caller);
  if (!guard) return cu_fail(std::move(guard.error()));
  return cu.finish_screen_call(judge_screen_change(cu, std::nullopt, std::nullopt));
}

CuResult<ScreenOutcome> perform_computer_use_action(ComputerUse& cu, const std::string& caller,
                                                    const api::ActionRequest& request,
                                                    std::optional<std::uint64_t> image) {
  auto parsed = parse_computer_use_action(request);
  if (!parsed) return cu_fail(ComputerUseError::message(std::move(parsed.error())));
  auto guard = cu.begin_call(caller);
  if (!guard) return cu_fail(std::move(guard.error()));
  auto run = [&]() -> CuResult<ScreenOutcome> {
    auto latest = cu.with_state([](ComputerUseState& s) { return s.latest_frame; });
    if (!latest) return cu_fail(ComputerUseError::of(Kind::ScreenshotFirst));
    // An image number is optional; without one the coordinates are taken to refer to the latest
    // image. A number that differs is refused, because the same pixel may now map to another
    // place.
    if (image && *image != latest->id) {
      auto e = ComputerUseError::of(Kind::StaleImage);
      e.image = *image;
      e.latest = latest->id;
      return cu_fail(e);
    }
    const ImageGeometry g{latest->region.x, latest->region.y, latest->region.width, latest->region.height,
                          latest->width, latest->height};
    auto map = [&](ImagePoint p) -> CuResult<ScreenPixel> {
      auto mapped = map_image_point(g, p.x, p.y);
      if (!mapped) return cu_fail(ComputerUseError::message(std::move(mapped.error())));
      return *mapped;
    };
// Evaluates the expression once and, on failure, returns from the lambda, not from the outer
// function, so errors also pass through finish_screen_call.
#define CHECK(expr)                                    \
  do {                                                 \
    auto checked_ = (expr);                            \
    if (!checked_) return cu_fail(std::move(checked_.error())); \
  } while (0)
    MappedPoints points;
    std::optional<ScreenPixel> click;
    const auto& action = parsed->action;
    if (const auto* c = std::get_if<ClickAction>(&action)) {
      auto a = map(c->at);
      CHECK(a);
      // The app is checked at the mapped point, since the click lands on whatever is there even
      // when another app is in front.
      CHECK(check_app_at(cu, *a));
      CHECK(check_no_nudge(cu, latest->kind, *a));
      points.a = *a;
      click = *a;
    } else if (const auto* m = std::get_if<MoveAction>(&action)) {
      auto a = map(m->at);
      CHECK(a);
      points.a = *a;
    } else if (const auto* d = std::get_if<DragAction>(&action)) {
      auto a = map(d->from);
      CHECK(a);
      auto b = map(d->to);
      CHECK(b);
      // Both ends are checked because the press and the release may fall in different apps.
      CHECK(check_app_at(cu, *a));
      CHECK(check_app_at(cu, *b));
      points = {*a, *b};
    } else if (const auto* s = std::get_if<ScrollAction>(&action)) {
      auto a = map(s->at);
      CHECK(a);
      CHECK(check_app_at(cu, *a));
      points.a = *a;
    } else if (std::holds_alternative<TypeAction>(action)) {
      CHECK(check_front_app(cu));
    } else if (const auto* k = std::get_if<KeyAction>(&action)) {
      // Switching apps is the whole screen's to do; a shell or a run prompt
      // is not.
      if (opens_system_prompt(k->chord))
        return cu_fail(ComputerUseError::message(system_shortcut_refusal(k->chord)));
      // Chords that switch apps skip the checks on the app in front; otherwise the agent could not
      // leave an app it may not operate. The test for system prompts has to stay ahead of this
      // one, as it covers all chords.
      if (!is_app_switch_shortcut(k->chord)) {
        CHECK(check_front_app(cu));
        CHECK(check_editor_terminal(cu, k->chord));
      }
    } else if (const auto* w = std::get_if<WaitAction>(&action)) {
      // Fractions are cut to whole milliseconds. A wait sends no steps and goes straight to the
      // verdict, with no click to remember.
      CHECK(cu.pause(std::chrono::duration_cast<Ms>(std::chrono::duration<double>(w->seconds))));
      return judge_screen_change(cu, parsed->description, std::nullopt);
    } else if (const auto* z = std::get_if<ZoomAction>(&action)) {
      // Returns before any input is sent and without waiting for the screen to settle.
      return zoom_into(cu, g, *z, parsed->description);
    }
    // Reached by the actions that send input, after their checks have passed. The delay that
    // follows gives the app time to react before the first capture is taken.
    CHECK(run_input_steps(cu, build_input_steps(action, points)));
    CHECK(cu.pause(ComputerUse::after_action_delay));
#undef CHECK
    return judge_screen_change(cu, parsed->description, click);
  };
  return cu.finish_screen_call(run());
}

}  // namespace tessarin::engine::computer_use
