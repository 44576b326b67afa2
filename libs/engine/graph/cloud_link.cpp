/*
 * Looks the edge token up in the environment and, separately, tests a token by its ASCII-trimmed
 * text.
 */
#include "engine/graph/cloud_link.hpp"

#include "base/text/unicode.hpp"

namespace tessarin::engine::graph {

std::optional<std::string> edge_token_from(const env::Environment& env) { return env.text("TESSARIN_EDGE_TOKEN"); }

bool edge_token_usable(const std::optional<std::string>& token) {
  return token && !text::trim_ascii(*token).empty();
}

}  // namespace tessarin::engine::graph
