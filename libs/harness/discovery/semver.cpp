/*
 * Splits a version text into three numbers and two optional identifier strings, and orders such
 * values. `SemVer::parse` peels the text from the right, build first, then pre-release, then the
 * numbers, and gives up at the first part that breaks a rule. The comparison looks at the numbers
 * first and takes the identifier strings apart again only when they tie.
 */
#include "harness/discovery/semver.hpp"

#include <charconv>
#include <vector>

namespace tessarin::harness {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for empty input, which is what makes the middle of "1..3" fail in `parse_numeric`.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Accepts "0" but not "01", and rejects a number too large for 64 bits instead of wrapping it.
std::optional<std::uint64_t> parse_numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces and returns at least one: "1..3" gives "1", "" and "3". The pieces are views,
// so the text behind `s` must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Dot-separated identifiers; pre-release numbers may not have leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

// "rc.2" comes before "rc.10" because both second parts are numbers and one digit is shorter than
// two. Comparing lengths, then digits, needs no conversion that could overflow. When one list is a
// prefix of the other, the shorter comes first: "rc" before "rc.1".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
    if (na && nb) {
      // Numbers compare by value: longer (without leading zeros) is larger.
      auto x = pa[i], y = pb[i];
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (na != nb) {
      // A number ranks below a word: "1" before "alpha".
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]); c != 0) {
      return c <=> 0;
    }
  }
  return pa.size() <=> pb.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build goes first because it may contain "-": in "1.2.3+a-b" the dash does not start a
  // pre-release. A bare trailing "+" fails, as an empty identifier is invalid.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_numeric(parts[0]), minor = parse_numeric(parts[1]), patch = parse_numeric(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  auto s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Gives 1.0.0-rc.1 < 1.0.0 < 1.0.0+1 < 1.0.0+2. `operator==` rests on this, so the last two are
// also unequal.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with pre-release identifiers comes before the release.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.pre.empty())
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a.build.empty()) return compare_identifiers(a.build, b.build);
  return std::strong_ordering::equal;
}

}  // namespace tessarin::harness
