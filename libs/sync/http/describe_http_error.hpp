// One line of text for a failed HTTP request, as every caller of the sync
// service logs it: the server's origin (never the path or the query), then
// the error's message and each cause, joined by ": ". Describing a failure
// also checks it for file-descriptor exhaustion, which pauses the sync
// admission budget. Beside it, the sync service's health probe.
//
// Safe from any task; no locks of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http/client.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::sync {

class Budget;

// The ASCII serialisation of the URL's origin: "null" for an opaque one,
// else scheme "://" host, and ":" port unless it is the scheme's default.
std::string url_origin(std::string_view url);

// `url` is the request's address, when the failure has one; every
// occurrence of it is taken out of the message.
std::string describe_http_error(const Error& error, std::optional<std::string_view> url = std::nullopt);
std::string describe_http_error(Budget& budget, const Error& error, std::optional<std::string_view> url);

// "/health" on the sync service's address (trailing "/" removed first).
std::string health_probe_url(std::string_view service);

// GET the probe address within 3 seconds, no authentication; a 2xx answer
// announces that the network is reachable. Anything else is dropped.
rt::Awaitable<void> run_health_probe(http::Client& client, std::string url);

// The address with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view address);

}  // namespace tessarin::sync
