// A small HTTP GET over libcurl for the repository domain's outside reads
// (GitHub's commit list, avatar images): bounded in time (connect and whole
// transfer) and in size (a body larger than the cap is cut off and the
// transfer fails), redirects followed within limits, proxies from the
// environment as libcurl reads them, TLS verified.
//
// http_get blocks: call it on a blocking thread. No shared state after the
// first call's global libcurl set-up; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tessarin::engine::repos {

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_body = 2 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  // The length the server announced, when it did.
  std::optional<std::size_t> content_length;
  std::string body;
};

// The response whatever its status; an error when the transfer fails (no
// connection, time up, a body above max_body: "response body exceeds N
// bytes"), with libcurl's text.
Result<HttpResponse> http_get(const HttpGet& request);

}  // namespace tessarin::engine::repos
