#include "engine/agent_accounts/provider_endpoints.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/text/unicode.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

bool under_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The address's scheme and authority, without its path.
std::string origin_of(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = address.find('/', scheme_end + 3);
  return std::string(address.substr(0, path));
}

}  // namespace

ProviderEndpoints provider_endpoints_from(const env::Environment& env) {
  ProviderEndpoints endpoints;
  auto base = env.non_empty("TESSARIN_AGENT_PROVIDER_BASE");
  if (!base) return endpoints;
  std::string root(text::trim_ascii(*base));
  while (!root.empty() && root.back() == '/') root.pop_back();
  auto rebase = [&](std::string& address) { address = root + address.substr(origin_of(address).size()); };
  for (auto* address : {&endpoints.claude_usage_url, &endpoints.chatgpt_usage_url, &endpoints.claude_profile_url, &endpoints.claude_authorize_url,
                        &endpoints.claude_paste_authorize_url, &endpoints.claude_code_page_url,
                        &endpoints.claude_success_url, &endpoints.claude_sign_in_token_url, &endpoints.claude_token_url,
                        &endpoints.grok_billing_url})
    rebase(*address);
  for (auto* address : {&endpoints.grok_issuer_url, &endpoints.nous_portal_url, &endpoints.cursor_backend_url,
                        &endpoints.devin_server_url})
    *address = root;
  endpoints.github_api_url = root;
  endpoints.openai_auth_url = root;
  endpoints.github_web_url = root;
  endpoints.allow_loopback_http = true;
  return endpoints;
}

std::optional<boost::urls::url> trusted_endpoint(std::string_view address,
                                                 std::optional<std::span<const std::string_view>> domains,
                                                 bool allow_loopback_http) {
  address = text::trim_ascii(address);
  std::string url_text;
  if (address.find("://") != std::string_view::npos) {
    url_text = address;
  } else {
    if (domains) return std::nullopt;
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    url_text = "https://" + std::string(address);
  }
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return std::nullopt;
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return std::nullopt;
  const std::string scheme = text::ascii_lower(url.scheme());
  std::string host = text::ascii_lower(url.host());
  if (allow_loopback_http && scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return url;
  if (scheme != "https" || host.empty()) return std::nullopt;
  if (url.has_port() && url.port() != "443") return std::nullopt;
  if (domains) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    const bool listed = std::ranges::any_of(*domains, [&](std::string_view d) { return under_domain(host, d); });
    return listed ? std::optional(url) : std::nullopt;
  }
  // One label directly under the GitHub Enterprise Cloud domain.
  if (host.size() <= github_enterprise_domain.size() + 1 || !host.ends_with(github_enterprise_domain)) return std::nullopt;
  const auto label = std::string_view(host).substr(0, host.size() - github_enterprise_domain.size());
  if (label.back() != '.') return std::nullopt;
  const auto name = label.substr(0, label.size() - 1);
  if (name.empty() || name.find('.') != std::string_view::npos) return std::nullopt;
  return url;
}

}  // namespace tessarin::engine::agent_accounts
