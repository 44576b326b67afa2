/*
 * Classifies and normalises paths, builds dated scratch folder names, and parses or converts
 * schedule values. The functions work on their arguments alone: nothing here reads the clock or
 * touches the file system, so a path that passes need not exist. Input that does not fit yields
 * false, nullopt or a failed Result.
 */
#include "proto/paths_and_schedules.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::proto {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "server\share" followed by "\" or the end.
bool server_and_share(std::string_view rest) {
  // Both parts must be non-empty: "srv\data" and "srv\data\x" pass, while "srv", "srv\" and
  // "\data" do not.
  const auto slash = rest.find('\\');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string_view share = rest.substr(slash + 1);
  return !share.empty() && share.front() != '\\';
}

bool drive_prefix(std::string_view text) {
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '\\';
}


std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  // from_chars does not accept a plus sign, so one is removed first; "+7" gives 7, but "++7" and
  // "-7" fail the digit check. A value beyond 64 bits gives nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, is_ascii_digit)) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

bool is_home_path(std::string_view path) {
  path = text::trim(path);
  return path.empty() || path == "~" || path == "~/";
}

bool is_scratch_path(std::string_view path) {
  path = text::trim(path);
  const std::string prefix = std::string(scratch_root) + "/";
  if (!path.starts_with(prefix)) return false;
  // Exactly one component may follow the root, so the root itself and anything nested deeper are
  // not scratch paths.
  const std::string_view rest = path.substr(prefix.size());
  return !rest.empty() && rest.find_first_of("/\\") == std::string_view::npos;
}

std::string dated_slug(std::string_view text, Timestamp now) {
  std::string kept;
  for (char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) kept += text::ascii_lower(c);
  }
  // The end of the text is kept, not the start: "Fix Login Bug #42" reduces to "fixloginbug42" and
  // then to "ginbug42". Text with no ASCII letter or digit leaves only the date.
  if (kept.size() > 8) kept.erase(0, kept.size() - 8);
  // The time is cut down to its day with no time zone conversion.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  std::string slug = fmt::format("{}/{:04}-{:02}-{:02}", scratch_root, static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  if (!kept.empty()) slug += "-" + kept;
  return slug;
}

// Slashes are turned into backslashes before matching, so "C:/work" gives "C:\work" with 3, the
// length of "C:\". The longer prefixes are tested first because a "\\?\" path also starts with the
// "\\" of a network share.
std::optional<windows_path::AbsoluteRoot> windows_path::absolute_root(std::string_view path) {
  std::string normal(path);
  std::ranges::replace(normal, '/', '\\');
  // p views normal, so normal may be moved out only in a return, after the last check on p.
  const std::string_view p = normal;
  if (text::starts_with_ignoring_ascii_case(p, "\\\\?\\UNC\\")) {
    if (!server_and_share(p.substr(8))) return std::nullopt;
    return AbsoluteRoot{std::move(normal), 0};
  }
  if (p == "\\\\") return std::nullopt;
  if (p.starts_with("\\\\?\\")) {
    if (!drive_prefix(p.substr(4))) return std::nullopt;
    // Seven is the four characters of "\\?\" plus the three of a drive prefix such as "C:\".
    return AbsoluteRoot{std::move(normal), 7};
  }
  if (drive_prefix(p)) return AbsoluteRoot{std::move(normal), 3};
  if (p.starts_with("\\\\") && server_and_share(p.substr(2))) return AbsoluteRoot{std::move(normal), 0};
  return std::nullopt;
}

bool within_35_days(Timestamp a, Timestamp b) {
  // The order of arguments matters: a must be strictly later than b, so equal times give false.
  // The limit is 35 * 86,400 = 3,024,000 seconds, itself included.
  return a > b && a - b <= std::chrono::seconds(3'024'000);
}

std::string name_or_folder_name(std::optional<std::string_view> name, std::string_view path) {
  // Trimming only decides whether the name is blank; the name is returned with its white space.
  if (name && !text::trim(*name).empty()) return std::string(*name);
  std::string_view stripped = path;
  while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) stripped.remove_suffix(1);
  const auto cut = stripped.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? stripped : stripped.substr(cut + 1);
  // "/work/app/" gives "app". A path made only of separators, such as "/", has no last part and is
  // returned whole.
  return std::string(last.empty() ? path : last);
}

Result<ClockTime> parse_clock_time(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    auto hour = unsigned_number(trimmed.substr(0, colon));
    auto minute = unsigned_number(trimmed.substr(colon + 1));
    // Leading zeros are optional, so " 9:5 " is read as 9 and 5. "24:00" is out of range, and
    // "1:2:3" fails because "2:3" is not a number.
    if (hour && minute && *hour <= 23 && *minute <= 59)
      return ClockTime{static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute)};
  }
  return fail(text::debug_quoted(text) + " is not a time (HH:MM)");
}

std::vector<std::uint8_t> schedule::weekdays_to_cron(std::span<const std::uint8_t> weekdays) {
  std::vector<std::uint8_t> cron;
  cron.reserve(weekdays.size());
  // Cron counts from Sunday as 0, so the input counts from Monday as 0: 0 becomes 1, and 6 wraps
  // round to 0. Order and duplicates are kept.
  for (auto day : weekdays) cron.push_back(static_cast<std::uint8_t>((day + 1) % 7));
  return cron;
}

std::vector<std::string> schedule::numbers_to_strings(std::span<const std::uint8_t> numbers) {
  std::vector<std::string> out;
  out.reserve(numbers.size());
  for (auto n : numbers) out.push_back(std::to_string(n));
  return out;
}

std::vector<automations::PrTriggerFilter> automations::default_pr_filters() {
  return {{"authorAssociation", "one_of", {"OWNER", "MEMBER", "COLLABORATOR"}}};
}

}  // namespace tessarin::proto
