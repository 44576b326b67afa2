/*
 * Turns directive text into a Filter and decides which events pass it. parse cuts the text at
 * commas and hands each piece to parse_directive; the constructor then merges repeated targets,
 * sorts the rest and derives max_ and floor_. The inline enabled tests those two bounds first and
 * calls enabled_slow only when they do not settle the answer. from_env uses the mode's default
 * when the value is absent or does not parse.
 */
#include "base/log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/unicode.hpp"

namespace tessarin::log {

namespace {

constexpr std::string_view crdt_target = "crdt";

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"off", LevelFilter::off},
      {"error", LevelFilter::error},
      {"warn", LevelFilter::warn},
      {"info", LevelFilter::info},
      {"debug", LevelFilter::debug},
      {"trace", LevelFilter::trace},
  }};
  for (const auto& [name, level] : names)
    if (text::equals_ignoring_ascii_case(text, name)) return level;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  // Spelled-out ASCII ranges keep the answer independent of the locale and reject every byte of a
  // non-ASCII character.
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
  });
}

Result<Directive> parse_directive(std::string_view text) {
  // The split is at the first '=' and nothing around it is trimmed, so "crdt= warn" and "crdt=a=b"
  // both fail on the level. "=info" fails on its empty target; only a bare level gives a directive
  // for every target.
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text)) return Directive{"", *level};
    return fail(fmt::format("invalid log directive \"{}\": expected a level or target=level", text));
  }
  auto target = text.substr(0, eq);
  if (!valid_target(target)) return fail(fmt::format("invalid target in log directive \"{}\"", text));
  auto level = parse_level(text.substr(eq + 1));
  if (!level) return fail(fmt::format("invalid level in log directive \"{}\"", text));
  return Directive{std::string(target), *level};
}

}  // namespace

bool target_matches(std::string_view directive_target, std::string_view target) noexcept {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

Filter::Filter(std::vector<Directive> directives) {
  // A later directive for the same target replaces an earlier one.
  for (auto& d : directives) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& e) { return e.target == d.target; });
    if (same != directives_.end())
      same->level = d.level;
    else
      directives_.push_back(std::move(d));
  }
  // Targets are unique, so of the directives matching one event target the
  // longest is the most specific; searching longest first finds it first.
  std::stable_sort(directives_.begin(), directives_.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  // An empty target has the shortest length and occurs at most once, so after the sort it can only
  // be at the back.
  bool has_global = !directives_.empty() && directives_.back().target.empty();
  std::uint8_t lowest = 5;
  for (const auto& d : directives_) {
    auto v = static_cast<std::uint8_t>(d.level);
    max_ = std::max(max_, v);
    lowest = std::min(lowest, v);
  }
  // With a directive for every target, some directive always matches, and none is stricter than
  // lowest, so such levels need no search. For "info,crdt=warn" max_ is 3 and floor_ is 2: warn
  // passes at once, debug is refused at once, and info has to be searched.
  floor_ = has_global ? lowest : 0;
}

Result<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    auto comma = text.find(',');
    auto item = text::trim_any_of(text.substr(0, comma), " \t\r\n");
    if (!item.empty()) {
      auto directive = parse_directive(item);
      // One bad directive rejects the whole text, so no filter is built from just the good ones.
      if (!directive) return fail(std::move(directive.error()));
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter Filter::mode_default(LogMode mode) {
  if (mode == LogMode::bridge) return Filter({{"", LevelFilter::warn}});
  return Filter({{"", LevelFilter::info}, {std::string(crdt_target), LevelFilter::warn}});
}

Filter Filter::from_env(std::optional<std::string_view> value, LogMode mode) {
  if (!value) return mode_default(mode);
  auto parsed = parse(*value);
  if (!parsed) return mode_default(mode);
  return std::move(*parsed);
}

bool Filter::enabled_slow(std::uint8_t level, std::string_view target) const noexcept {
  // The first match decides even if a shorter target further on would allow the event. Event
  // levels start at 1, so a directive at off (0) blocks them all.
  for (const auto& d : directives_)
    if (target_matches(d.target, target)) return level <= static_cast<std::uint8_t>(d.level);
  return false;
}

}  // namespace tessarin::log
