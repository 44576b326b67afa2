// Semantic versions (SemVer 2.0.0): parsing, precedence and printing, for
// the versions agent programs report.
//
// A plain value; functions are pure and safe for concurrent use.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin::harness {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" and "+"; empty when absent.
  std::string pre;
  std::string build;

  // Exactly "major.minor.patch[-pre][+build]"; absent for anything else.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // SemVer precedence, with build metadata as the last tie-break.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace tessarin::harness
