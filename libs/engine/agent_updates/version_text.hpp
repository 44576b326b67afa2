// Agent version texts: kept as received, read on demand. Lenient about
// decoration (blanks, a leading "v", build metadata), strict about the
// numeric core; a release outranks a pre-release ("-rc1", "-beta.2", …) of
// the same core.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::engine::agent_updates {

// At least two dot-separated numbers before any "-" or "+".
std::optional<std::vector<std::uint64_t>> parse_version_core(std::string_view text);
// An optional "+" and ASCII digits within 64 bits.
std::optional<std::uint64_t> parse_version_component(std::string_view piece);
// The text after the first "-" when it opens with a pre-release word, in
// its own letter case.
std::optional<std::string> prerelease_tag(std::string_view text);
// The first token of letters, digits, "+", "-" and "." that has a core,
// without its leading "v".
std::optional<std::string> find_version_token(std::string_view text);
bool version_is_newer(std::string_view a, std::string_view b);

}  // namespace tessarin::engine::agent_updates
