/*
 * Refuses or trims page text, titles, appearance, heights and console lines by fixed limits, each
 * function working on its arguments alone.
 */
#include "engine/design/html_pages.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/design/design_paths.hpp"

namespace tessarin::engine::design {

std::string page_too_large_message(std::size_t bytes, std::size_t limit_mib) {
  // Tenths of a MiB, rounded up.
  const auto tenths = (static_cast<std::uint64_t>(bytes) * 10 + 1024 * 1024 - 1) / (1024 * 1024);
  // 4194305 bytes, one above 4 MiB, give 41 tenths and read as 4.1; rounding to the nearest would
  // show 4.0 against a limit of 4.
  return fmt::format(
      "This page is {}.{} MiB with its assets inlined; the limit is {} MiB. Use smaller images or fewer libraries.",
      tenths / 10, tenths % 10, limit_mib);
}

std::optional<Error> check_html_page(std::string_view html) {
  // Trimming serves only this test; the size below counts the surrounding whitespace too.
  if (text::trim(html).empty()) return Error::bad_params("The page is empty.");
  if (html.size() > html_page_limit) return Error::bad_params(page_too_large_message(html.size(), 4));
  return std::nullopt;
}

bool check_appearance(const std::optional<std::string>& appearance) {
  return appearance && *appearance != "dark" && *appearance != "light";
}

std::optional<std::string> kept_title(std::string_view title) {
  // Trimmed before the cut, so leading blanks do not use up the 200.
  auto kept = text::first_chars(text::trim(title), 200);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::uint32_t content_height_of(float height) {
  // Converting NaN, a negative or a too large value to an unsigned integer is undefined, so these
  // are settled before the cast. 812.25 becomes 813.
  if (std::isnan(height) || height <= 0) return 0;
  const double up = std::ceil(static_cast<double>(height));
  if (up >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(up);
}

std::vector<api::design::PageConsoleEntry> trim_console(std::vector<api::design::PageConsoleEntry> entries) {
  constexpr std::size_t keep = 200;
  if (entries.size() > keep) entries.erase(entries.begin(), entries.end() - keep);
  for (auto& e : entries) {
    e.message = truncate_chars(e.message, 2000);
    if (e.source) e.source = truncate_chars(*e.source, 2000);
  }
  return entries;
}

}  // namespace tessarin::engine::design
