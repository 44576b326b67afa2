/*
 * Turns a grant into one POST and its answer into either a TokenReply or a TokenError. The checks
 * run in a fixed order: transport, status, JSON, then tokens, and the first that fails picks the
 * failure kind and the caller's text for it. form_encode also stands on its own, and the helpers
 * keep no state between calls.
 */
#include "base/oauth/token_exchange.hpp"

#include <algorithm>
#include <limits>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::oauth {

namespace {

constexpr std::size_t reply_limit = 1024 * 1024;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Made unsigned first, since a negative char would give a negative index into hex below. Byte
    // 0xC3 comes out as %C3, and a space as %20, not '+'.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

std::string body_of(const TokenRequest& request) {
  if (request.encoding == GrantEncoding::form) return form_encode(request.fields);
  json::Object body;
  for (const auto& [name, value] : request.fields) body.set(name, json::Value(value));
  return json::write(json::Value(std::move(body)));
}

std::optional<std::int64_t> whole_seconds(const json::Value& reply) {
  const json::Value* v = reply.is_object() ? reply.find("expires_in") : nullptr;
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  // A larger unsigned value would not fit the signed result, so it counts as no expiry given, like
  // a string or a fraction.
  if (v->kind() == json::Kind::UInt && v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair writes at least its '=', so out is empty only before the first pair, even if names
    // are empty.
    if (!out.empty()) out.push_back('&');
    append_escaped(out, name);
    out.push_back('=');
    append_escaped(out, value);
  }
  return out;
}

rt::Awaitable<std::expected<TokenReply, TokenError>> request_tokens(http::Client& client, TokenRequest request,
                                                                    TokenErrorTexts texts) {
  http::Request req;
  req.method = "POST";
  req.url = request.url;
  req.headers = {request.encoding == GrantEncoding::form ? "Content-Type: application/x-www-form-urlencoded"
                                                         : "Content-Type: application/json",
                 "Accept: application/json"};
  req.body = body_of(request);
  req.follow_redirects = false;
  req.timeout = request.timeout;
  // Connecting never gets longer than the whole request: 10 s of the default 15 s, but 5 s when
  // the timeout is 5 s.
  req.connect_timeout = std::min(request.timeout, std::chrono::milliseconds(10'000));
  req.max_body = reply_limit;
  auto response = co_await client.request(std::move(req));
  if (!response)
    co_return std::unexpected(TokenError{TokenFailure::unreachable, 0, texts.unreachable(response.error().message())});
  const long status = response->status;
  const bool success = status >= 200 && status < 300;
  // Comes before the parse, so an HTML error page with status 502 is reported as refused, not
  // unreadable. With token_decides set, it goes on to the parse.
  if (!success && !request.token_decides)
    co_return std::unexpected(TokenError{TokenFailure::refused, status, texts.refused(status)});
  auto body = json::parse(response->body);
  if (!body) co_return std::unexpected(TokenError{TokenFailure::unreadable, status, texts.unreadable(body.error().message())});
  TokenReply reply{.status = status,
                   .access_token = {},
                   .refresh_token = json::string_member_copy(*body, "refresh_token"),
                   .expires_in = whole_seconds(*body),
                   .body = {}};
  auto access = json::string_member_copy(*body, "access_token");
  // The access token is needed in either case; a missing refresh token passes only when the
  // request does not ask for one.
  if (!access || (request.needs_refresh_token && !reply.refresh_token))
    co_return std::unexpected(TokenError{TokenFailure::no_tokens, status, texts.no_tokens(status, *body)});
  reply.access_token = std::move(*access);
  // Moved last, as the member lookups and the no_tokens text above still read it.
  reply.body = std::move(*body);
  co_return reply;
}

}  // namespace tessarin::oauth
