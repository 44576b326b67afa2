#include "engine/previews/proxy_headers.hpp"

#include <array>
#include <vector>

#include "base/text/unicode.hpp"
#include "engine/previews/proc_tables.hpp"

namespace tessarin::engine::previews {

namespace {

// The comma-separated tokens of every Connection field with visible text.
std::vector<std::string> connection_tokens(const http::fields& headers) {
  std::vector<std::string> out;
  auto range = headers.equal_range(http::field::connection);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    if (!is_visible_ascii(value)) continue;
    while (true) {
      const auto comma = value.find(',');
      auto token = text::trim_any_of(value.substr(0, comma), " \t");
      if (!token.empty()) out.push_back(text::ascii_lower(token));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    specials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  for (char c : text)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

bool is_websocket_upgrade(const http::fields& headers) {
  auto upgrade = headers.find(http::field::upgrade);
  if (upgrade == headers.end()) return false;
  if (!text::equals_ignoring_ascii_case(std::string_view(upgrade->value().data(), upgrade->value().size()), "websocket"))
    return false;
  for (const auto& token : connection_tokens(headers))
    if (token == "upgrade") return true;
  return false;
}

void strip_hop_by_hop_headers(http::fields& headers, bool keep_upgrade) {
  for (const auto& token : connection_tokens(headers)) {
    if (keep_upgrade && token == "upgrade") continue;
    if (valid_field_name(token)) headers.erase(token);
  }
  static constexpr std::array<std::string_view, 8> fixed{"connection", "keep-alive",        "proxy-connection",
                                                         "proxy-authenticate", "proxy-authorization", "te",
                                                         "trailer",     "transfer-encoding"};
  for (auto name : fixed) headers.erase(name);
  if (keep_upgrade) headers.set(http::field::connection, "upgrade");
  else headers.erase(http::field::upgrade);
}

Result<Authority> parse_authority(std::string_view text) {
  if (text.empty()) return fail("empty string");
  if (text.find_first_of("/?#@ \t") != std::string_view::npos) return fail("invalid authority");
  Authority out;
  std::string_view port_text;
  bool has_port = false;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("invalid authority");
    out.host = std::string(text.substr(0, close + 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("invalid authority");
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
      return fail("invalid authority");
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) return fail("invalid authority");
  if (has_port && !port_text.empty()) {
    if (port_text.front() == '+') return fail("invalid port");
    auto port = parse_decimal(port_text, 0xFFFF);
    if (!port) return fail("invalid port");
    out.port = static_cast<std::uint16_t>(*port);
  }
  return out;
}

std::optional<std::string> rewrite_location(std::string_view location, std::uint16_t service_port,
                                            std::string_view public_origin) {
  if (!is_visible_ascii(location)) return std::nullopt;
  const std::string prefix = "http://localhost:" + std::to_string(service_port);
  if (!location.starts_with(prefix)) return std::nullopt;
  const auto rest = location.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  std::string out(public_origin);
  out += rest;
  if (!is_visible_ascii(out)) return std::nullopt;
  return out;
}

http::response<http::string_body> preview_error_response(std::string_view message, unsigned version) {
  http::response<http::string_body> res{http::status::bad_gateway, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(message);
  res.prepare_payload();
  return res;
}

}  // namespace tessarin::engine::previews
