// The checks of HTML pages that agents show in a chat or have rendered:
// not empty, at most 4 MiB; a preview's width and appearance; the console
// a preview answers with, cut to its last 200 entries.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/design/design_params.hpp"
#include "base/error.hpp"

namespace tessarin::engine::design {

inline constexpr std::size_t html_page_limit = 4 * 1024 * 1024;

// "This page is {} MiB with its assets inlined; the limit is {} MiB. ...",
// the size rounded up to one decimal.
std::string page_too_large_message(std::size_t bytes, std::size_t limit_mib);

// "The page is empty." or the page-too-large text, of the BadParams kind.
std::optional<Error> check_html_page(std::string_view html);
// Whether the appearance is refused (absent is fine).
bool check_appearance(const std::optional<std::string>& appearance);
// The title trimmed and cut to 200 characters; none when that is empty.
std::optional<std::string> kept_title(std::string_view title);
// The content height rounded up and kept within 0..4294967295.
std::uint32_t content_height_of(float height);
std::vector<api::design::PageConsoleEntry> trim_console(std::vector<api::design::PageConsoleEntry> entries);

}  // namespace tessarin::engine::design
