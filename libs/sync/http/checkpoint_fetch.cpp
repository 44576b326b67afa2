/*
 * Downloads a checkpoint into an intake across several HTTP attempts, carrying the byte count and
 * the checkpoint's identity from one to the next. In an attempt, on_head judges the response head
 * before the body is taken, and sink counts and bounds the body; either can end the transfer by
 * recording a Stop reason and returning a failure. Once the request returns, that reason decides
 * between restarting from 0, giving up with a protocol error, and treating the failure as a
 * dropped connection to resume. Restarts use up attempts just as drops do.
 */
#include "sync/http/checkpoint_fetch.hpp"

#include <algorithm>
#include <charconv>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/sync_error.hpp"

namespace tessarin::sync {

namespace {

constexpr std::string_view target = "tessarin_engine::chat2_host";
constexpr std::string_view identity_header = "x-chat2-checkpoint-seq";
// Checkpoints run to megabytes: read in large pieces, not libcurl's 16 KiB.
constexpr std::size_t receive_buffer_bytes = 512u * 1024;

// Why an attempt's transfer was ended from its head, when it was.
enum class Stop { none, replaced, misplaced_range, status, too_large };

// What a fetch took in so far, across its attempts.
struct Taken {
  // `bytes` must equal what `into` has taken since its last restart, because it is both the next
  // range's start and the base of the size check.
  std::shared_ptr<CheckpointIntake> into;
  std::uint64_t bytes = 0;
  void restart() {
    into->restart();
    bytes = 0;
  }
};

// Made anew for an attempt, so a stop reason or status from an earlier one cannot leak in. The raw
// pointers rely on the shared owners in fetch_into and its callbacks.
struct Attempt {
  Taken* taken;
  std::uint64_t asked_from = 0;
  std::uint64_t max_bytes = 0;
  std::optional<std::string>* expected;
  bool head_seen = false;
  long status = 0;
  Stop stop = Stop::none;
};

// The first line with the name wins, compared without regard to ASCII case; a line with no colon,
// such as the status line, is passed over.
std::optional<std::string> header_of(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& line : headers) {
    auto colon = line.find(':');
    if (colon == std::string::npos || !text::equals_ignoring_ascii_case(std::string_view(line).substr(0, colon), name))
      continue;
    return std::string(text::trim_any_of(std::string_view(line).substr(colon + 1), " \t"));
  }
  return std::nullopt;
}

// A value with anything but visible ASCII and tabs counts as absent.
std::optional<std::string> identity_of(const std::vector<std::string>& headers) {
  auto value = header_of(headers, identity_header);
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

// The first byte of "bytes FIRST-LAST/TOTAL".
std::optional<std::uint64_t> range_start(const std::vector<std::string>& headers) {
  auto value = header_of(headers, "content-range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  std::uint64_t first = 0;
  const char* begin = value->data() + 6;
  // "bytes 1048576-2097151/4194304" gives 1048576. A number too large for 64 bits, or no digit at
  // all, gives no start, which on_head treats as a misplaced range.
  auto [end, ec] = std::from_chars(begin, value->data() + value->size(), first);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return first;
}

}  // namespace

std::string CheckpointFetcher::url() const {
  return std::string(without_trailing_slashes(base)) + "/chat2/" + chat_id + "/checkpoint";
}

rt::Awaitable<Result<std::string>> CheckpointFetcher::fetch(std::uint64_t max_bytes) const {
  auto bytes = std::make_shared<CheckpointBytes>();
  if (auto fetched = co_await fetch_into(max_bytes, bytes); !fetched) co_return fail(std::move(fetched.error()));
  co_return std::move(bytes->bytes);
}

rt::Awaitable<Result<void>> CheckpointFetcher::fetch_into(std::uint64_t max_bytes,
                                                          std::shared_ptr<CheckpointIntake> into) const {
  Budget& b = budget ? *budget : Budget::instance();
  const std::string address = url();
  // Shared with the transfer's callbacks, which may outlive this frame
  // while the client removes a cancelled transfer.
  auto taken = std::make_shared<Taken>(Taken{std::move(into)});
  auto expected = std::make_shared<std::optional<std::string>>();
  std::optional<std::string> last_error;
  for (int attempt_no = 0; attempt_no < attempt_limit; ++attempt_no) {
    auto admission = co_await b.admit(Pool::http, heavy);
    if (!admission) co_return fail(std::move(admission.error()));
    // Asked for after admission and again on the next attempt, so neither the wait for a slot nor
    // a long earlier transfer ages the token in use.
    auto token = co_await tokens->access_token();
    if (!token) co_return fail(room_error_from_token_error(token.error()));

    auto attempt = std::make_shared<Attempt>();
    attempt->taken = taken.get();
    attempt->asked_from = taken->bytes;
    attempt->max_bytes = max_bytes;
    attempt->expected = expected.get();
    http::Request request;
    request.url = address;
    request.bearer = std::move(*token);
    // Resuming counts bytes of the body as received, so the body must not be compressed: an offset
    // into a compressed stream would not match the range asked for.
    request.headers.push_back("accept-encoding: identity");
    if (taken->bytes != 0) request.range = http::ByteRange{taken->bytes, std::nullopt};
    request.timeout = std::chrono::seconds(300);
    request.receive_buffer_bytes = receive_buffer_bytes;
    request.on_head = [attempt, taken, expected](const http::ResponseHead& head) -> Result<void> {
      attempt->head_seen = true;
      attempt->status = head.status;
      auto identity = identity_of(head.headers);
      if (identity) {
        // The first identity seen becomes the reference. A different one is stored before the
        // transfer is failed, so that the restarted download is compared with the new checkpoint;
        // a head without an identity changes nothing.
        if (!*expected) *expected = identity;
        else if (**expected != *identity) {
          *expected = identity;
          attempt->stop = Stop::replaced;
          return fail("checkpoint replaced");
        }
      }
      // The intake learns the whole length (never more than the room
      // announced; a longer body is refused as it comes).
      const auto expect = [&](std::uint64_t held) {
        if (head.content_length && held + *head.content_length <= attempt->max_bytes)
          taken->into->expect(held + *head.content_length);
      };
      if (head.status == 200) {
        // A 200 carries the whole checkpoint even if a range was asked for. With 3,000,000 bytes
        // held, appending it would repeat the beginning, so the intake starts over and this same
        // transfer goes on.
        if (taken->bytes != 0) taken->restart();
        expect(0);
        return {};
      }
      if (head.status == 206) {
        if (range_start(head.headers) != attempt->asked_from) {
          attempt->stop = Stop::misplaced_range;
          return fail("range not where asked");
        }
        expect(taken->bytes);
        return {};
      }
      attempt->stop = Stop::status;
      return fail("status");
    };
    request.sink = [attempt, taken](std::string_view piece) -> Result<void> {
      // Checked before the piece is handed on, so the intake does not pass the limit: with a limit
      // of 1000 and 900 held, a piece of 100 is taken and one of 101 ends the fetch.
      if (taken->bytes + piece.size() > attempt->max_bytes) {
        attempt->stop = Stop::too_large;
        return fail("too large");
      }
      taken->into->take(piece);
      taken->bytes += piece.size();
      return {};
    };
    auto response = co_await client->request(std::move(request));
    admission->pool.release();
    admission->bulk.release();

    // Looked at before the response, because a transfer ended by a callback also comes back as a
    // failure and would otherwise be logged and resumed as a dropped connection. `continue` here
    // goes on to the next attempt.
    switch (attempt->stop) {
      case Stop::replaced:
        LOG_INFO(target, "chat2 checkpoint replaced mid-download; restarting from 0", {"resumed_at", taken->bytes});
        taken->restart();
        continue;
      case Stop::misplaced_range:
        LOG_INFO(target, "chat2 checkpoint range answered elsewhere; restarting from 0",
                 {"resumed_at", taken->bytes});
        taken->restart();
        continue;
      case Stop::too_large:
        co_return fail(protocol_error("checkpoint exceeds " + std::to_string(max_bytes) + " bytes"));
      case Stop::status:
        if (attempt->status == 404) co_return fail(protocol_error("no checkpoint"));
        if (attempt->status == 416) co_return fail(protocol_error("checkpoint range beyond end"));
        co_return fail(protocol_error("checkpoint HTTP " + std::to_string(attempt->status)));
      case Stop::none: break;
    }
    if (response) co_return Result<void>{};
    // What was taken is kept, so after a drop at 3,000,000 bytes the next request asks for
    // everything from that offset on.
    const auto described = describe_http_error(b, response.error(), address);
    last_error = described;
    if (!attempt->head_seen) LOG_WARN(target, "chat2 checkpoint fetch attempt failed", {"error", described});
    else
      LOG_WARN(target, "chat2 checkpoint stream dropped; resuming", {"error", described},
               {"resumed_at", taken->bytes});
  }
  // last_error is set by dropped attempts alone; if all four ended in restarts, the text has no
  // suffix.
  co_return fail(protocol_error("checkpoint fetch exhausted resume attempts" +
                                (last_error ? ": " + *last_error : std::string())));
}

}  // namespace tessarin::sync
