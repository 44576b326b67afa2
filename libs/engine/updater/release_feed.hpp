// The engine's release feed: where it is (TESSARIN_RELEASES_URL, else the
// cloud edge's "/releases"), the HTTP rules of every self-update request
// (its own user agent, limits and redirect policy), the newest release's
// metadata (manifest.json, else latest.txt) and the version rules.
//
// Stateless: every read builds its own client on the given executor, so
// several reads may run at once (the update task and a manual apply).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/release_manifest.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/http/client.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/version.hpp"

namespace tessarin::engine::updater {

// The version this program is; every comparison is made against it.
inline const std::string_view& running_version = version;

// A version as the sequence of its dot-separated numbers.
using VersionNumber = std::vector<std::uint64_t>;

// Leading lower-case "v"s dropped, then numbers (an optional "+" each)
// between single dots; none for anything else ("0.5.0-rc1", "V1", "1..2").
std::optional<VersionNumber> parse_version(std::string_view text);
// Both parse and `candidate` is greater (a longer sequence wins a common
// prefix).
bool is_newer_version(std::string_view candidate, std::string_view current);

// The newest release as the feed describes it.
struct ReleaseInfo {
  std::string version;
  // By file name; empty when the version came from latest.txt.
  std::map<std::string, api::ReleaseFile> files;
};

// Where and how self-update requests go.
struct FeedConfig {
  // The cloud edge's base URL, from which the default feed derives.
  std::string default_base;
  env::Environment env;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  // Trusted certificates for the feed instead of the system's (a private feed).
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds stall_limit{30'000};
  std::chrono::milliseconds metadata_deadline{60'000};
};

inline constexpr std::size_t metadata_cap = 1'048'576;
inline constexpr std::size_t max_update_urls = 10;

// The feed URL without a trailing slash: TESSARIN_RELEASES_URL (https, no
// credentials, query or fragment) when set and not blank, else the default
// base followed by "/releases".
Result<std::string> feed_url(const env::Environment& env, std::string_view default_base);

// "404 Not Found"; "<unknown status code>" after an unknown number.
std::string status_text(long status);

// Whether a redirect to `target` may be followed, given every URL already
// requested in the chain (the first included): at most nine redirects, and
// never from https down to anything else.
Result<void> redirect_allowed(const std::vector<std::string>& chain, std::string_view target);

// One GET under the redirect policy, the body going to `sink` only for the
// final response and only when it is a success. `on_head` sees the final
// head first. The response comes back whatever its status.
struct UpdateGet {
  std::string url;
  std::vector<std::string> headers;
  std::function<Result<void>(const http::ResponseHead&)> on_head;
  http::BodySink sink;
  std::optional<std::chrono::milliseconds> timeout;
};
rt::Awaitable<Result<http::Response>> update_get(http::Client& client, const FeedConfig& config, UpdateGet get);

// A client for self-update requests: plain http only to loopback.
std::unique_ptr<http::Client> update_http_client(const FeedConfig& config);

struct MetadataFile {
  long status = 0;
  std::string body;  // empty unless the status is a success
};
// One bounded GET of a metadata file: 1 MiB of body, the metadata deadline
// over the whole exchange.
rt::Awaitable<Result<MetadataFile>> fetch_metadata_file(http::Client& client, const FeedConfig& config,
                                                        std::string url);

// manifest.json, falling back to latest.txt only when the manifest could not
// be fetched or was not a success.
rt::Awaitable<Result<ReleaseInfo>> read_release_metadata(const FeedConfig& config);

// Reads manifest.json's text.
Result<ReleaseInfo> parse_manifest(std::string_view text);

}  // namespace tessarin::engine::updater
