// The log filter: a list of directives, each a level for every target or a
// level for one target and the targets below it ("info,crdt=warn").
//
// A Filter is an immutable value once built: safe to read from any number of
// threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log/log.hpp"

namespace tessarin::log {

// How verbose a directive lets events be: 0 lets nothing through, otherwise
// the most verbose Level that passes.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Directive {
  std::string target;  // empty: every target
  LevelFilter level = LevelFilter::off;
};

// Which mode the process logs in; decides the filter used when the
// environment gives none.
enum class LogMode : std::uint8_t { engine, bridge };

class Filter {
public:
  // A filter without directives: lets nothing through.
  Filter() = default;

  // Parses comma-separated directives, each "level" or "target=level".
  // Levels are off, error, warn, info, debug and trace in any letter case. Empty directives are skipped, so an empty
  // text is a valid filter that lets nothing through.
  static Result<Filter> parse(std::string_view text);

  // "info" with the CRDT library's targets at "warn" for the engine; "warn"
  // for the bridge.
  static Filter mode_default(LogMode mode);

  // The filter from the value of the filter environment variable: the value
  // when it is set and parses, otherwise the mode's default.
  static Filter from_env(std::optional<std::string_view> value, LogMode mode);

  // An event passes when the most specific directive whose target matches
  // lets its level through. A directive's target matches the same target and
  // every target below it on "::" boundaries: "crdt" matches "crdt" and
  // "crdt::doc", not "crdtx". No matching directive: the event is dropped.
  bool enabled(Level level, std::string_view target) const noexcept {
    auto v = static_cast<std::uint8_t>(level);
    if (v > max_) return false;
    if (v <= floor_) return true;
    return enabled_slow(v, target);
  }

  // The most verbose level any directive lets through.
  LevelFilter max_level() const noexcept { return static_cast<LevelFilter>(max_); }

  // Most specific first; each target at most once.
  std::span<const Directive> directives() const noexcept { return directives_; }

private:
  explicit Filter(std::vector<Directive> directives);
  bool enabled_slow(std::uint8_t level, std::string_view target) const noexcept;

  std::vector<Directive> directives_;
  // Quick answers before the directives are searched: levels above max_ never
  // pass; levels at or below floor_ pass for every target (floor_ is 0 unless
  // there is a directive for every target).
  std::uint8_t max_ = 0;
  std::uint8_t floor_ = 0;
};

// Whether `target` is `directive_target` or lies below it on a "::" boundary.
bool target_matches(std::string_view directive_target, std::string_view target) noexcept;

}  // namespace tessarin::log
