/*
 * Finds the newest release by asking the feed over HTTP, and decides whether one version is newer
 * than another. read_release_metadata drives the lookup: it settles the feed URL, makes a client,
 * and fetches metadata files through fetch_metadata_file, which adds the size cap and deadline on
 * top of update_get. update_get follows redirects itself, one request per hop, and asks
 * redirect_allowed before each further hop. The callbacks given to a request share small heap
 * flags with the coroutine that awaits it, which is how the head's status decides what happens to
 * the body.
 */
#include "engine/updater/release_feed.hpp"

#include <charconv>
#include <memory>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::updater {

namespace {

constexpr std::string_view log_target = "tessarin_engine::updater";
constexpr std::string_view base_url_rule = "update feed must be a base URL without credentials, query, or fragment";

// Paths are later added as "/manifest.json" and the like, so a base left with its slash would give
// a double one.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme;
}

}  // namespace

std::optional<VersionNumber> parse_version(std::string_view text) {
  auto v = text::trim(text);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  VersionNumber out;
  // Each pass takes the piece before the next dot: "v1.+20" gives 1, then 20. A trailing dot
  // leaves an empty last piece, so "1." is refused.
  for (;;) {
    auto dot = v.find('.');
    auto piece = v.substr(0, dot);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // from_chars stops at the first non-digit, so the end check is what refuses "0-rc1". A number
    // too large for 64 bits sets ec and is refused too.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  // Numbers are compared, not text: 1.10 beats 1.9, and 1.2.0 beats 1.2. If either side does not
  // parse, the answer is false.
  auto b = parse_version(current);
  // Lexicographic order on the sequences is exactly "first difference
  // decides, a longer sequence wins a common prefix".
  return a && b && *a > *b;
}

Result<std::string> feed_url(const env::Environment& env, std::string_view default_base) {
  auto set = env.text("TESSARIN_RELEASES_URL");
  // Only the default base gets "/releases" added; a URL from the environment is used as the whole
  // feed address. The checks below apply to that URL alone.
  if (!set || text::trim(*set).empty()) return without_trailing_slashes(default_base) + "/releases";
  auto parsed = boost::urls::parse_uri(text::trim(*set));
  if (!parsed) return fail(Error("invalid update feed URL").caused_by(Error(parsed.error().message())));
  boost::urls::url url(*parsed);
  if (url.scheme_id() != boost::urls::scheme::https) return fail("update feed must use HTTPS");
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return fail(std::string(base_url_rule));
  // Normalizing lowers the case of scheme and host and resolves dot segments, so equivalent
  // spellings give one feed URL.
  url.normalize();
  return without_trailing_slashes(url.buffer());
}

std::string status_text(long status) {
  namespace bh = boost::beast::http;
  const auto known = bh::int_to_status(static_cast<unsigned>(status));
  // A negative status wraps to a huge unsigned value in the cast above, and the range test here
  // catches it. A number in range that the library does not list, such as 299, also gets the
  // unknown text.
  if (status < 0 || status > 999 || known == bh::status::unknown) return fmt::format("{} <unknown status code>", status);
  auto reason = bh::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

std::unique_ptr<http::Client> update_http_client(const FeedConfig& config) {
  // Plain http is let through to loopback only (a local feed); anywhere else
  // the feed is https with verified certificates.
  return std::make_unique<http::Client>(config.executor,
                                        http::ClientOptions{.clock = config.clock, .allow_loopback_http = true});
}

Result<void> redirect_allowed(const std::vector<std::string>& chain, std::string_view target) {
  // The chain holds the first URL as well, so with a limit of 10 the ninth redirect is let through
  // with 9 entries and the tenth is refused with 10.
  if (chain.size() >= max_update_urls) return fail("too many update redirects");
  bool had_https = false;
  // The whole chain is examined, not just the last hop: one https URL anywhere in it rules out a
  // later plain http target.
  for (const auto& u : chain) had_https = had_https || scheme_of(u) == "https";
  if (had_https && scheme_of(target) != "https") return fail("update redirect would downgrade HTTPS");
  return {};
}

rt::Awaitable<Result<http::Response>> update_get(http::Client& client, const FeedConfig& config, UpdateGet get) {
  std::vector<std::string> chain{get.url};
  // The body goes on only for the final, successful response; a redirect's
  // own body is dropped.
  auto final_success = std::make_shared<bool>(false);
  // The time limit covers the whole chain, not each hop.
  std::optional<rt::Instant> deadline;
  if (get.timeout) deadline = config.clock.get().now() + *get.timeout;
  for (;;) {
    http::Request r;
    r.url = chain.back();
    // Copied and not moved, because the next hop needs the same headers again.
    r.headers = get.headers;
    r.headers.emplace_back(fmt::format("User-Agent: tessarin/{}", running_version));
    // The client must not follow redirects by itself, or the hops would bypass redirect_allowed
    // and the chain count.
    r.follow_redirects = false;
    r.ca_file = config.ca_file;
    r.connect_timeout = config.connect_timeout;
    r.stall_limit = config.stall_limit;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - config.clock.get().now());
      // The cast drops fractions, so 0.4 ms left becomes 0, and a passed deadline gives a negative
      // value. Both are raised to 1 ms, so the hop still has a positive limit.
      r.timeout = std::max(left, std::chrono::milliseconds(1));
    } else {
      r.timeout = std::nullopt;
    }
    r.on_head = [final_success, check = get.on_head](const http::ResponseHead& head) -> Result<void> {
      *final_success = false;
      // Any 3xx head leaves the flag false and skips the caller's check, so a redirect cannot trip
      // a size limit meant for the real file.
      if (head.status / 100 == 3) return {};
      *final_success = is_success(head.status);
      return check ? check(head) : Result<void>{};
    };
    r.sink = [final_success, sink = get.sink](std::string_view piece) -> Result<void> {
      if (!*final_success || !sink) return {};
      return sink(piece);
    };
    auto response = co_await client.request(std::move(r));
    if (!response) co_return fail(std::move(response.error()));
    // A 3xx without a redirect URL, such as 304, ends the loop and is returned like any other
    // response, with no body passed to the sink.
    if (response->status / 100 != 3 || !response->redirect_url) co_return std::move(*response);
    if (auto allowed = redirect_allowed(chain, *response->redirect_url); !allowed)
      co_return fail(std::move(allowed.error()));
    chain.push_back(*response->redirect_url);
  }
}

rt::Awaitable<Result<MetadataFile>> fetch_metadata_file(http::Client& client, const FeedConfig& config,
                                                        std::string url) {
  // On the heap because the callbacks below are copied into each hop's request and must all reach
  // the same buffer and flag.
  auto body = std::make_shared<std::string>();
  auto reading = std::make_shared<bool>(false);
  auto too_large = [] { return Error(fmt::format("release metadata exceeds {} bytes", metadata_cap)); };
  UpdateGet get{.url = url,
                .headers = {"Cache-Control: no-cache"},
                .on_head = [reading, too_large](const http::ResponseHead& head) -> Result<void> {
                  // Refuses early when the length is announced. The sink repeats the test because
                  // a response may come without a length: exactly 1,048,576 bytes pass, one more
                  // fails.
                  if (head.content_length && *head.content_length > metadata_cap) return fail(too_large());
                  *reading = true;
                  return {};
                },
                .sink = [body, too_large](std::string_view piece) -> Result<void> {
                  if (body->size() + piece.size() > metadata_cap) return fail(too_large());
                  body->append(piece);
                  return {};
                },
                .timeout = config.metadata_deadline};
  auto response = co_await update_get(client, config, std::move(get));
  if (!response) {
    auto& e = response.error();
    // The order of these tests matters: a timeout or an exceeded cap can occur while the body is
    // being read, and would otherwise be reported as a plain read error.
    if (rt::is_timeout(e)) co_return fail(fmt::format("fetching {} exceeded the metadata deadline", url));
    if (e.message() == too_large().message()) co_return fail(std::move(e));
    if (*reading) co_return fail(std::move(e).context("reading release metadata"));
    co_return fail(std::move(e).context(fmt::format("fetching {}", url)));
  }
  MetadataFile out{.status = response->status, .body = {}};
  if (is_success(out.status)) out.body = std::move(*body);
  co_return out;
}

Result<ReleaseInfo> parse_manifest(std::string_view text) {
  auto manifest = json::read<api::ReleaseManifest>(text);
  if (!manifest) return fail(std::move(manifest.error()).context("parsing manifest.json"));
  // A blank version is an error here, so callers never get a release they could not name.
  if (text::trim(manifest->version).empty()) return fail("manifest.json has an empty version");
  return ReleaseInfo{.version = std::move(manifest->version), .files = std::move(manifest->files)};
}

rt::Awaitable<Result<ReleaseInfo>> read_release_metadata(const FeedConfig& config) {
  auto feed = feed_url(config.env, config.default_base);
  if (!feed) co_return fail(std::move(feed.error()));
  auto client = update_http_client(config);
  // Named: GCC 12 destroys a temporary function object of an awaited call twice.
  auto read = [&]() -> rt::Awaitable<Result<ReleaseInfo>> {
    auto manifest = co_await fetch_metadata_file(*client, config, *feed + "/manifest.json");
    if (!manifest) {
      LOG_DEBUG(log_target, "manifest.json fetch failed; trying latest.txt", {"error", manifest.error().chain_text()});
    } else if (!is_success(manifest->status)) {
      LOG_DEBUG(log_target, "manifest.json unavailable; trying latest.txt", {"status", manifest->status});
    } else {
      // A manifest that was fetched is final: if it does not parse, the error goes to the caller
      // and latest.txt is not tried.
      co_return parse_manifest(manifest->body);
    }
    auto latest = co_await fetch_metadata_file(*client, config, *feed + "/latest.txt");
    if (!latest) co_return fail(std::move(latest.error()).context("fetching latest.txt"));
    if (!is_success(latest->status)) co_return fail(fmt::format("fetching latest.txt: HTTP {}", status_text(latest->status)));
    // Checked before trimming, as the trimmed text becomes the version string.
    if (!text::is_valid_utf8(latest->body))
      co_return fail(Error("invalid UTF-8 in the body").context("reading latest.txt as UTF-8"));
    auto version = text::trim(latest->body);
    if (version.empty()) co_return fail("latest.txt is empty");
    co_return ReleaseInfo{.version = std::string(version), .files = {}};
  };
  auto outcome = co_await read();
  // Every co_return above leaves only the inner coroutine, so the client is shut down on failure
  // as well as on success. The lambda's references stay valid because it is awaited here, while
  // the locals still exist.
  client->shutdown();
  co_return outcome;
}

}  // namespace tessarin::engine::updater
