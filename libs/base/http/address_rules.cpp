/*
 * Decides which addresses a request may go to, from the URL's text or from a socket address.
 * check_url has libcurl split the URL, passes https, and lets plain http through only when the
 * caller allows it and the host is loopback. IPv6 literals end in is_loopback_address, so a host
 * in a URL and a resolved address are judged alike. Nothing here resolves a name.
 */
#include "base/http/address_rules.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/http/errors.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};

Result<std::string> url_part(CURLU* u, CURLUPart what) {
  char* raw = nullptr;
  if (curl_url_get(u, what, &raw, 0) != CURLUE_OK) return fail("missing part");
  // libcurl allocated this text, so it goes back through curl_free, even if making the string
  // throws.
  std::unique_ptr<char, PartDeleter> part(raw);
  return std::string(part.get());
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("the HTTP client could not be built");
  const std::string text(url);
  // With no flags libcurl guesses no scheme: "example.org/x" is an error, not http.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return fail(fmt::format("not a valid address: {}", text));
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return fail(fmt::format("not a valid address: {}", text));
  // file:// has none
  std::string h = url_part(u.get(), CURLUPART_HOST).value_or("");
  // inet_pton takes no brackets, so "[::1]" becomes "::1". The length is tested first because
  // front() needs a non-empty string.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return ParsedUrl{text::ascii_lower(*scheme), std::move(h)};
}

bool is_loopback_host(std::string_view host) {
  const std::string h = text::ascii_lower(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = v6;
    return is_loopback_address(reinterpret_cast<const sockaddr*>(&a));
  }
  return false;
}

bool is_loopback_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

std::string address_text(const sockaddr* address) {
  std::array<char, INET6_ADDRSTRLEN> out{};
  const void* raw = nullptr;
  if (address->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  else if (address->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (!raw || !::inet_ntop(address->sa_family, raw, out.data(), out.size())) return "an unknown address";
  return out.data();
}

Result<void> check_url(std::string_view url, bool allow_loopback_http) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->scheme == "https") return {};
  if (parsed->scheme != "http") return fail(fmt::format("unsupported address scheme: {}", parsed->scheme));
  // Without the flag even a loopback host is refused.
  if (!allow_loopback_http)
    return std::unexpected(
        plain_http_refused_error(fmt::format("refusing plain http to {}: only https is allowed", parsed->host)));
  if (!is_loopback_host(parsed->host))
    return std::unexpected(plain_http_refused_error(
        fmt::format("refusing plain http to {}: plain http goes to loopback addresses only", parsed->host)));
  return {};
}

}  // namespace tessarin::http
