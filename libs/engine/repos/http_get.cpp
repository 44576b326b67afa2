/*
 * Runs one GET on a curl handle of its own and gathers the body in a Transfer, which curl fills
 * through on_body while curl_easy_perform blocks. The size cap is kept in two places: curl checks
 * the announced length, and on_body counts the bytes that really arrive. A failure is sorted out
 * after the transfer ends, and the response is filled in only when curl reports success.
 */
#include "engine/repos/http_get.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace tessarin::engine::repos {

namespace {

struct Transfer {
  std::size_t max_body = 0;
  bool too_large = false;
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto n = size * count;
  // The test runs before the append, so the body never passes the cap: with a cap of 10 and 8
  // bytes held, a chunk of 3 is refused whole, while one of 2 still fits.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

Result<HttpResponse> http_get(const HttpGet& request) {
  // Runs once per process; a failed set-up is remembered, so later calls fail too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return fail("the HTTP client could not be initialised");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("the HTTP client could not be built");
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  // curl keeps only a pointer to this list, so it must outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  Transfer transfer{request.max_body, false, {}};
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tessarin-engine/0.4.0");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Redirects stay on HTTP(S): never to file:// or another scheme.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(c);
  // Tested first, because a stop by on_body reaches curl as a plain write error, whose text would
  // hide the real cause.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("response body exceeds {} bytes", request.max_body));
  if (code != CURLE_OK)
    return fail(fmt::format("HTTP request failed: {}", error_text[0] ? error_text.data() : curl_easy_strerror(code)));
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Stays -1 when the server announced no length; an announced 0 is kept.
  curl_off_t length = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    response.content_length = static_cast<std::size_t>(length);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace tessarin::engine::repos
