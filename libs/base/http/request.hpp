// One HTTP exchange as the client takes and gives it: the request (method,
// address, headers, bearer token, body, limits) and the response.
//
// Plain records. The callbacks in a request (body source, sink, head check)
// run on the client's strand, one at a time, and must not block; they are
// owned by the transfer, which can outlive an awaiting task that was cut
// short until the client has removed it, so they capture what they touch by
// value or by shared pointer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tessarin::http {

// Fills `buffer` with the next bytes of a streamed request body and says how
// many it wrote; 0 ends the body. An error ends the request with it.
using BodySource = std::function<Result<std::size_t>(std::span<char> buffer)>;

struct StreamedBody {
  BodySource source;
  // Sent as Content-Length when known; otherwise the body goes chunked.
  std::optional<std::uint64_t> size;
};

// Takes the next piece of the response body; an error ends the request with it.
using BodySink = std::function<Result<void>(std::string_view piece)>;

// The final response's status line and headers, before any of its body.
struct ResponseHead {
  long status = 0;
  // The length the server announced, when it did.
  std::optional<std::uint64_t> content_length;
  // Its header lines, "Name: value", as received.
  std::vector<std::string> headers;
};

// Bytes `first` to `last` (both included, as in the Range header); no `last`
// runs to the end.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Sent as "Authorization: Bearer <token>", to the first host only; never logged.
  std::optional<std::string> bearer;
  std::variant<std::monostate, std::string, StreamedBody> body;
  std::optional<ByteRange> range;
  // With a sink the body goes to it piece by piece and is not collected;
  // without one it is collected into Response::body, at most max_body bytes
  // ("response body exceeds N bytes" above that).
  BodySink sink;
  std::size_t max_body = 2 * 1024 * 1024;
  // Looks at the final response's head before its body; an error ends the
  // request with it.
  std::function<Result<void>(const ResponseHead&)> on_head;
  // A status of 400 and above fails the request ("The requested URL
  // returned error: 404") instead of giving the response.
  bool fail_on_error_status = false;
  // Limits on the client's clock. connect: until the connection stands and
  // the request can go out; timeout: the whole exchange, none without one;
  // stall: the longest wait for the next piece of the response (the first
  // one counts from the start), none without one.
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(30'000);
  std::optional<std::chrono::milliseconds> stall_limit;
  long max_redirects = 5;
  // Off: a redirect is given back as the response (its target in
  // Response::redirect_url) for the caller to judge and follow.
  bool follow_redirects = true;
  // Trusted certificates for TLS instead of the system's store (a PEM file).
  std::optional<std::string> ca_file;
  // Straight to the target: no proxy, not even one from the environment
  // (requests to a local server that carry its password).
  bool direct = false;
  // The receive buffer libcurl reads the response into (its default is
  // 16 KiB; at most 10 MiB). A download of megabytes then takes tens of
  // socket reads, not hundreds; the sink still gets pieces of 16 KiB.
  std::optional<std::size_t> receive_buffer_bytes;
};

struct Response {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  // The final response's header lines, "Name: value", as received.
  std::vector<std::string> headers;
  // Empty when the request had a sink.
  std::string body;
  // Where a redirect not followed points, resolved against the request's URL.
  std::optional<std::string> redirect_url;

  // The first header of that name (any case), without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
};

}  // namespace tessarin::http
