/*
 * Builds the engine's settings from environment variables, with built-in defaults behind most of
 * them. Only the data folder can make the read fail; a bad port, a blank edge address or an
 * unknown harness falls back quietly.
 */
#include "engine/lifetime/settings.hpp"

#include "base/text/unicode.hpp"
#include "engine/graph/cloud_link.hpp"

namespace tessarin::engine {

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checking the range after each digit keeps value at 655359 or less, so a long digit string
    // cannot wrap 32 bits: "65536" goes 6553, then 65536, and is refused.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t ipc_port_from(const Environment& env) {
  auto v = env.text("TESSARIN_IPC_PORT");
  if (!v) return default_ipc_port;
  return parse_u16(*v).value_or(default_ipc_port);
}

std::string edge_url_from(const Environment& env) {
  auto edge = env.text("TESSARIN_EDGE_URL");
  return edge && !text::trim_ascii(*edge).empty() ? *edge : std::string(default_edge_url);
}

Result<EngineSettings> read_engine_settings(const Environment& env) {
  EngineSettings s;
  s.edge_token = graph::edge_token_from(env);
  auto dir = data_dir_from(env);
  if (!dir) return std::unexpected(dir.error());
  s.data_dir = std::move(*dir);
  s.edge_url = edge_url_from(env);
  s.ipc_port = ipc_port_from(env);
  s.harness = HarnessKind::ClaudeCode;
  if (auto h = env.text("TESSARIN_HARNESS")) {
    static constexpr std::pair<std::string_view, HarnessKind> table[] = {
        {"codex", HarnessKind::Codex}, {"cursor", HarnessKind::Cursor}, {"devin", HarnessKind::Devin},
        {"grok", HarnessKind::Grok},   {"hermes", HarnessKind::Hermes}, {"pi", HarnessKind::Pi},
        {"antigravity", HarnessKind::Antigravity}, {"mock", HarnessKind::Mock}};
    // Trimmed but case-sensitive: " codex " selects Codex, while "Codex" leaves ClaudeCode in
    // place.
    auto t = text::trim_ascii(*h);
    for (auto& [name, kind] : table)
      if (t == name) s.harness = kind;
  }
  s.org_id = env.text("TESSARIN_ORG_ID");
  // A non-blank variable is used as it is, a blank one gives no client id, and an unset one gives
  // the default only when there is no edge token, so the token must be read before this.
  if (auto id = env.text("TESSARIN_WORKOS_CLIENT_ID")) {
    if (!text::trim_ascii(*id).empty()) s.workos_client_id = *id;
  } else if (!s.edge_token) {
    s.workos_client_id = std::string(default_workos_client_id);
  }
  return s;
}

}  // namespace tessarin::engine
