// Picking a sign-in link out of a line an agent printed.
//
// A pure function; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::harness::acp {

// The first http(s) link in `text`, without trailing ".,;)]}", in its
// normalised form; absent when there is none or it does not parse.
std::optional<std::string> extract_url(std::string_view text);

}  // namespace tessarin::harness::acp
