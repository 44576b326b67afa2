/*
 * Carries one HTTP exchange on a libcurl easy handle, from Request to Response or error. create()
 * configures the handle; while the transfer runs, static thunks recover the object from libcurl's
 * user pointer and pass each event to an on_ method. A callback that refuses stores its reason in
 * failure_ and returns a value that makes libcurl stop. finish() then prefers that reason to
 * libcurl's own, and moves the gathered data out, so it is called once, after libcurl is done.
 */
#include "base/http/transfer.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/http/address_rules.hpp"
#include "base/http/errors.hpp"
#include "base/text/unicode.hpp"
#include "base/version.hpp"

namespace tessarin::http {

namespace {

constexpr const char* user_agent = "tessarin-engine/" TESSARIN_VERSION;
// libcurl's own limits stay behind the client's clock, only as a backstop.
constexpr std::chrono::milliseconds backstop_slack{5'000};

// curl_easy_setopt is variadic and converts nothing: each value must already be the long,
// curl_off_t or pointer its option expects, hence the 1L literals and casts at the calls.
template <class T>
void set(CURL* easy, CURLoption option, T value) {
  curl_easy_setopt(easy, option, value);
}

std::optional<std::uint64_t> length_header(const std::vector<std::string>& headers) {
  Response view;
  view.headers = headers;
  auto value = view.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value must be a number that fits: "120" gives 120, while "120, 120" stops at the
  // comma and counts as no length.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::shared_ptr<Transfer>> Transfer::create(Request request, const rt::Clock& clock, bool allow_loopback_http,
                                                   SocketOpener opener) {
  std::shared_ptr<Transfer> t(new Transfer(std::move(request), clock, allow_loopback_http, std::move(opener)));
  if (auto ready = t->set_up(); !ready) return std::unexpected(ready.error());
  return t;
}

Transfer::Transfer(Request request, const rt::Clock& clock, bool allow_loopback_http, SocketOpener opener)
    : request_(std::move(request)),
      clock_(clock),
      allow_loopback_http_(allow_loopback_http),
      opener_(std::move(opener)),
      easy_(curl_easy_init()) {
  // Starts the stall wait now; otherwise last_activity() would give the clock's epoch until the
  // first header came.
  touch();
}

Transfer::~Transfer() {
  // The handle still refers to the header list, so it goes first.
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
}

Result<void> Transfer::set_up() {
  if (!easy_) return fail("the HTTP client could not be built");
  CURL* c = easy_;
  for (const auto& h : request_.headers) header_list_ = curl_slist_append(header_list_, h.c_str());
  const bool has_body = !std::holds_alternative<std::monostate>(request_.body);
  // No "Expect: 100-continue" round trip before a body.
  if (has_body) header_list_ = curl_slist_append(header_list_, "Expect:");

  set(c, CURLOPT_URL, request_.url.c_str());
  set(c, CURLOPT_HTTPHEADER, header_list_);
  set(c, CURLOPT_USERAGENT, user_agent);
  if (request_.bearer) {
    set(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    set(c, CURLOPT_XOAUTH2_BEARER, request_.bearer->c_str());
  }
  // Applied to the first address and to redirects alike, so an https server cannot redirect to
  // plain http unless loopback http is allowed.
  const char* protocols = allow_loopback_http_ ? "http,https" : "https";
  set(c, CURLOPT_PROTOCOLS_STR, protocols);
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(c, CURLOPT_FOLLOWLOCATION, request_.follow_redirects ? 1L : 0L);
  if (request_.ca_file) set(c, CURLOPT_CAINFO, request_.ca_file->c_str());
  if (request_.direct) set(c, CURLOPT_PROXY, "");
  set(c, CURLOPT_MAXREDIRS, request_.max_redirects);
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(c, CURLOPT_ACCEPT_ENCODING, "");
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_ERRORBUFFER, error_text_.data());
  set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((request_.connect_timeout + backstop_slack).count()));
  // A limit of 30000 ms becomes 35000 here, so the client's clock gets to end the request first.
  if (request_.timeout) set(c, CURLOPT_TIMEOUT_MS, static_cast<long>((*request_.timeout + backstop_slack).count()));
  if (request_.fail_on_error_status) set(c, CURLOPT_FAILONERROR, 1L);
  // Lets libcurl refuse a body whose announced length is too large; on_body() counts what is
  // really collected, which also covers unannounced lengths and bodies that grow when
  // decompressed.
  if (!request_.sink) set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request_.max_body));
  if (request_.receive_buffer_bytes) set(c, CURLOPT_BUFFERSIZE, static_cast<long>(*request_.receive_buffer_bytes));
  // Bytes 0 to 99 become "0-99"; first 100 without a last becomes "100-".
  if (request_.range) {
    auto range = request_.range->last ? fmt::format("{}-{}", request_.range->first, *request_.range->last)
                                      : fmt::format("{}-", request_.range->first);
    set(c, CURLOPT_RANGE, range.c_str());  // libcurl copies it
  }

  // The size is set explicitly because the body may hold zero bytes. libcurl does not copy the
  // data.
  if (auto* whole = std::get_if<std::string>(&request_.body)) {
    set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(whole->size()));
    set(c, CURLOPT_POSTFIELDS, whole->data());  // request_ outlives the transfer
  } else if (auto* streamed = std::get_if<StreamedBody>(&request_.body)) {
    set(c, CURLOPT_POST, 1L);
    set(c, CURLOPT_POSTFIELDSIZE_LARGE, streamed->size ? static_cast<curl_off_t>(*streamed->size) : curl_off_t{-1});
    set(c, CURLOPT_READFUNCTION, &Transfer::read_thunk);
    set(c, CURLOPT_READDATA, this);
  }
  // The body options above make the request a POST, so any other method with a body only has its
  // name replaced. HEAD needs NOBODY, or libcurl would wait for a body that never comes.
  if (request_.method == "HEAD") {
    set(c, CURLOPT_NOBODY, 1L);
  } else if (request_.method == "POST") {
    if (!has_body) set(c, CURLOPT_POSTFIELDS, "");
  } else if (request_.method != "GET" || has_body) {
    set(c, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }

  set(c, CURLOPT_HEADERFUNCTION, &Transfer::header_thunk);
  set(c, CURLOPT_HEADERDATA, this);
  set(c, CURLOPT_WRITEFUNCTION, &Transfer::write_thunk);
  set(c, CURLOPT_WRITEDATA, this);
  set(c, CURLOPT_PREREQFUNCTION, &Transfer::prereq_thunk);
  set(c, CURLOPT_PREREQDATA, this);
  set(c, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket_thunk);
  set(c, CURLOPT_OPENSOCKETDATA, this);
  return {};
}

// Kept as a bare tick count so that it fits an atomic other threads can read.
void Transfer::touch() { last_activity_ = clock_.now().time_since_epoch().count(); }

// Called once per header line, the status line and the closing blank line included. Returning
// anything but the line's size ends the transfer.
std::size_t Transfer::on_header(std::string_view line) {
  touch();
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head: after a 301 and then a 200, only the 200's lines remain.
    headers_.clear();
    return line.size();
  }
  auto text = text::trim(line);
  if (!text.empty()) {
    headers_.emplace_back(text);
    return line.size();
  }
  // The end of a head: interim and followed redirect heads are not the final one.
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status / 100 == 1) return line.size();
  Response view;
  view.headers = headers_;
  // A 3xx without Location, such as 304, leaves nothing to follow and so is final.
  if (request_.follow_redirects && status / 100 == 3 && view.header("location")) return line.size();
  if (request_.on_head) {
    auto checked = request_.on_head(ResponseHead{status, length_header(headers_), headers_});
    if (!checked) {
      failure_ = std::move(checked.error());
      return 0;
    }
  }
  return line.size();
}

std::size_t Transfer::on_body(std::string_view piece) {
  touch();
  if (request_.sink) {
    if (auto taken = request_.sink(piece); !taken) {
      failure_ = std::move(taken.error());
      return 0;
    }
    return piece.size();
  }
  // The cap itself is allowed: with a cap of 10 and 8 bytes held, a piece of 2 fits, while one of
  // 3 fails before any of it is stored.
  if (body_.size() + piece.size() > request_.max_body) {
    failure_ = body_too_large_error(request_.max_body);
    return 0;  // ends the transfer
  }
  body_.append(piece);
  return piece.size();
}

// Registered only for a StreamedBody, which std::get relies on. It does not call touch(), as
// last_activity_ follows the response alone.
std::size_t Transfer::on_read(char* buffer, std::size_t size) {
  auto& streamed = std::get<StreamedBody>(request_.body);
  auto n = streamed.source(std::span<char>(buffer, size));
  if (!n) {
    failure_ = std::move(n.error());
    return CURL_READFUNC_ABORT;
  }
  // Keeps a source that reports too much from making libcurl read past the buffer.
  return std::min(*n, size);
}

curl_socket_t Transfer::on_open_socket(const curl_sockaddr& address) {
  // Every connection of a plain http exchange, a redirect's included, goes
  // to loopback; the scheme is that of the address being fetched now.
  if (allow_loopback_http_) {
    char* current = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
    auto url = parse_url(current ? current : request_.url);
    // An address that cannot be parsed counts as plain http, the stricter case.
    const bool plain = !url || url->scheme != "https";
    // Tests the resolved address, not the host name, so a local-looking name that resolves
    // elsewhere is refused.
    if (plain && !is_loopback_address(&address.addr)) {
      failure_ = plain_http_refused_error(fmt::format(
          "refusing plain http to {}: plain http goes to loopback addresses only", address_text(&address.addr)));
      return CURL_SOCKET_BAD;
    }
  }
  return opener_(address.family, address.socktype, address.protocol);
}

Result<Response> Transfer::finish(CURLcode code) {
  // Checked first, because libcurl's code for a stopped callback says only that it stopped.
  if (failure_) return std::unexpected(std::move(*failure_));
  if (code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(body_too_large_error(request_.max_body));
  if (code != CURLE_OK)
    return fail(error_text_[0] != '\0' ? std::string(error_text_.data()) : curl_easy_strerror(code));
  Response response;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
  curl_off_t length = -1;
  // libcurl gives -1 for an unknown length; 0 is a real one and is kept.
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    response.content_length = static_cast<std::uint64_t>(length);
  response.headers = std::move(headers_);
  response.body = std::move(body_);
  if (!request_.follow_redirects) {
    char* target = nullptr;
    // The string belongs to the easy handle, so the response takes a copy.
    if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
      response.redirect_url = std::string(target);
  }
  return response;
}

std::size_t Transfer::header_thunk(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_header(std::string_view(data, size * count));
}

std::size_t Transfer::write_thunk(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_body(std::string_view(data, size * count));
}

std::size_t Transfer::read_thunk(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->on_read(data, size * count);
}

int Transfer::prereq_thunk(void* self, char*, char*, int, int) {
  // libcurl calls this once the connection, TLS included, is ready and before the request goes
  // out. The flag is never reset, so a redirect's new connection does not clear it.
  static_cast<Transfer*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::open_socket_thunk(void* self, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  return static_cast<Transfer*>(self)->on_open_socket(*address);
}

}  // namespace tessarin::http
