// The text rules every design path passes before anything is opened: the
// normalised checkout-relative form, the `designs/` rule, and the MIME type
// a file name maps to.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/design/design_error.hpp"

namespace tessarin::engine::design {

struct NormalizedPath {
  std::string rel;                 // pieces joined with "/", e.g. designs/home.html
  std::vector<std::string> names;  // the same pieces
};

// Trims the input, refuses empty, NUL, absolute, "..", and pieces with ":";
// drops empty and "." pieces; "\" separates like "/".
DesignResult<NormalizedPath> normalize_path(std::string_view input);

// First piece exactly "designs", something after it, no piece starting
// with ".".
bool is_design_path(std::string_view rel);

// "{rel} is outside designs/; ..." (Invalid).
DesignError outside_designs(std::string_view rel);

// The MIME type by the extension of the file name (ASCII case ignored);
// "application/octet-stream" for an unknown one or none.
std::string_view mime_for(std::string_view file_name);

// The read limit of an asset of that type: 25 MiB for images, videos,
// audio and fonts, 5 MiB for everything else.
std::size_t asset_limit(std::string_view mime);

// The text cut after `n` characters with "…" appended when it was longer.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace tessarin::engine::design
