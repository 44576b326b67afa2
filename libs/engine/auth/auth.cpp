#include "engine/auth/auth.hpp"

#include <fstream>
#include <iterator>

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"

#include "base/text/unicode.hpp"

namespace tessarin::engine::auth {

AuthConfig AuthConfig::development(std::string edge_url, std::filesystem::path dir) {
  return AuthConfig{std::move(edge_url), std::move(dir), std::string(default_workos_api_base), "tok-anon",
                    std::nullopt, std::nullopt};
}

AuthConfig AuthConfig::from_settings(const EngineSettings& settings, const Environment& env) {
  AuthConfig c;
  c.edge_url = settings.edge_url;
  c.data_dir = settings.data_dir;
  auto base = env.text("TESSARIN_WORKOS_API_BASE");
  c.api_base = base && !text::trim_ascii(*base).empty() ? *base : std::string(default_workos_api_base);
  c.edge_token = settings.edge_token.value_or("tok-anon");
  c.client_id = settings.workos_client_id;
  auto port = env.text("TESSARIN_CALLBACK_PORT");
  c.callback_port = (port ? parse_u16(*port) : std::nullopt).value_or(default_callback_port);
  return c;
}

Auth::Auth(AuthConfig config, std::optional<StoredSession> stored, bool from_file,
           std::optional<RunnerIdentity> runner)
    : config_(std::move(config)), stored_(std::move(stored)), from_file_(from_file), runner_(std::move(runner)) {
  if (config_.client_id && !text::trim_ascii(*config_.client_id).empty()) client_id_ = config_.client_id;
}

std::shared_ptr<Auth> load_session(AuthConfig config) {
  const bool has_client = config.client_id && !text::trim_ascii(*config.client_id).empty();
  std::optional<StoredSession> stored;
  if (has_client) {
    // An unreadable or invalid file is the same as none: signed out.
    auto text = fs::read_file_if_exists(config.data_dir / "session.json");
    if (text && *text)
      if (auto s = json::read<StoredSession>(std::string_view(**text))) stored = std::move(*s);
  }
  const bool from_file = stored.has_value();
  return std::make_shared<Auth>(std::move(config), std::move(stored), from_file, std::nullopt);
}

std::shared_ptr<Auth> for_runner(RunnerIdentity identity, const std::filesystem::path& data_dir) {
  auto edge = identity.config.edge_url;
  while (!edge.empty() && edge.back() == '/') edge.pop_back();
  return std::make_shared<Auth>(AuthConfig::development(std::move(edge), data_dir), std::nullopt, false,
                                std::move(identity));
}

}  // namespace tessarin::engine::auth
