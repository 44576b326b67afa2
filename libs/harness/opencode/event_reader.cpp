/*
 * Keeps one event stream per session alive: a spawned request pushes raw chunks into a channel,
 * and read_sse frames, parses and, for the newer routes, translates them before sending them on as
 * bus messages. The outer loop runs once per connection, the inner loop once per chunk. Last
 * activity, silent windows, failed attempts and the translator's tables live outside the outer
 * loop, so they span reconnections. Unavailable and Failed are final: the reader returns after
 * sending either.
 */
#include "harness/opencode/event_reader.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/task.hpp"
#include "harness/opencode/event_translator.hpp"
#include "harness/opencode/sse_framer.hpp"

namespace tessarin::harness::opencode {

namespace {

using Chunk = std::optional<std::string>;  // none: the stream ended

std::int64_t whole_seconds(rt::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Drops the fraction when there is none: 5 s gives "5", 2500 ms gives "2.5".
std::string seconds_text(rt::Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  if (s == static_cast<double>(static_cast<std::int64_t>(s))) return std::to_string(static_cast<std::int64_t>(s));
  return fmt::format("{}", s);
}

// The stream as chunks; the channel closes when the request ends. The
// client's sink cannot wait, so a consumer that falls far behind ends the
// connection (and the reader connects again).
rt::Awaitable<void> stream_request(std::shared_ptr<http::Client> client, http::Request request,
                                   rt::Sender<std::string> chunks) {
  request.sink = [chunks](std::string_view piece) -> Result<void> {
    if (chunks.try_send(std::string(piece)) != rt::TrySend::sent) return std::unexpected(Error("event reader behind"));
    return {};
  };
  request.on_head = [](const http::ResponseHead& head) -> Result<void> {
    if (head.status < 200 || head.status > 299) return std::unexpected(Error(fmt::format("status {}", head.status)));
    return {};
  };
  // The result is dropped: read_sse learns of the end, good or bad, only from the channel closing,
  // and judges it by what arrived and how long ago.
  auto sending = client->request(std::move(request));
  (void)co_await std::move(sending);
}

}  // namespace

rt::Awaitable<void> read_sse(EventBusSettings settings) {
  auto ex = co_await boost::asio::this_coro::executor;
  const rt::Clock& clock = settings.clock.get();
  auto& server = settings.server;
  const std::string event_path = settings.api_routes ? "/api/event" : "/global/event";
  const std::string health_path = settings.api_routes ? "/api/info" : "/global/health";
  // Starts at the present, so a server that never sends anything gets a full connect_timeout
  // before it counts as silent.
  auto last_activity = clock.now();
  std::uint32_t silent_windows = 0;
  std::uint32_t attempts = 0;
  // The translator's state, kept across reconnections of this reader.
  ToolNameTable tools;
  SessionModelTable models;
  for (;;) {
    if (settings.sender.is_closed()) co_return;
    const auto connect_started = clock.now();
    auto request = server.request("GET", event_path);
    request.headers.push_back("Accept: text/event-stream");
    // An event stream has no natural end, so the total time limit is lifted and only a quiet spell
    // of connect_timeout may cut it.
    request.timeout.reset();
    request.stall_limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings.connect_timeout);
    auto chunks = rt::channel<std::string>(1 << 16);
    auto transfer = rt::spawn(ex, stream_request(server.client(), std::move(request), std::move(chunks.sender)));
    SseFramer framer;
    bool connected_sent = false;
    bool consumer_gone = false;
    bool overflowed = false;
    std::vector<std::string> texts;
    while (auto chunk = co_await chunks.receiver.recv()) {
      const auto blocks_before = framer.blocks();
      texts.clear();
      framer.feed(*chunk, texts);
      // Only a rise in the framer's block count is activity; a chunk that completes no block
      // leaves the silence running.
      if (framer.blocks() > blocks_before) last_activity = clock.now();
      // Sent once per connection and ahead of that connection's events.
      if (!connected_sent && framer.blocks() > 0) {
        connected_sent = true;
        auto sending = settings.sender.send(bus::Connected{});
        if (!co_await std::move(sending)) consumer_gone = true;
      }
      for (auto& text : texts) {
        if (consumer_gone) break;
        auto value = json::parse(text);
        if (!value) continue;
        if (!settings.api_routes) {
          auto sending = settings.sender.send(bus::Event{std::move(*value)});
          if (!co_await std::move(sending)) consumer_gone = true;
          continue;
        }
        auto translated = dispatch_event(std::move(*value), tools, models);
        if (tools.size() > translator_table_limit) {
          // Tool calls that never end: the stream cannot be trusted any more.
          LOG_WARN(log_target, fmt::format("more than {} tool calls in flight on the event stream; giving it up",
                                           translator_table_limit));
          // The session ends on this; the table would overflow again on
          // every new connection, so the reader ends here too.
          auto sending = settings.sender.send(bus::Unavailable{});
          (void)co_await std::move(sending);
          overflowed = true;
          break;
        }
        // Unlike the tool table this one may be emptied: usage events merely lack provider and
        // model until the session's next step start names them.
        if (models.size() > translator_table_limit) models.clear();
        for (auto& event : translated) {
          auto sending = settings.sender.send(bus::Event{std::move(event)});
          if (!co_await std::move(sending)) {
            consumer_gone = true;
            break;
          }
        }
      }
      if (consumer_gone || overflowed) break;
    }
    transfer.abort();
    if (overflowed) co_return;
    if (consumer_gone || settings.sender.is_closed()) co_return;
    // A round that delivered at least one block starts the count anew, so only fruitless rounds in
    // a row add up.
    if (connected_sent) attempts = 0;
    const auto elapsed = clock.now() - last_activity;
    if (elapsed >= settings.connect_timeout) {
      LOG_WARN(log_target, fmt::format("event bus silent for {}s; reconnecting", whole_seconds(settings.connect_timeout)));
      // Silence after activity on this connection is the first window; a connection with no
      // activity adds one more. With the defaults, a server that answers health checks but holds
      // silent connections open is tested after about 45, 90, 135 and 180 s, so the 150 s stall
      // limit takes effect at the fourth window.
      silent_windows = last_activity >= connect_started ? 1 : silent_windows + 1;
      auto health = server.request("GET", health_path);
      health.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.health_timeout);
      auto asking = server.client()->request(std::move(health));
      auto answered = co_await std::move(asking);
      std::optional<std::string> reason;
      if (!answered)
        reason = fmt::format("opencode server stopped responding: no event for {}s, and no answer to a health check within {}s",
                             whole_seconds(elapsed), seconds_text(settings.health_timeout));
      else if (silent_windows >= 2 && elapsed >= settings.stall_limit)
        reason = fmt::format("opencode server stopped responding: no event for {}s", whole_seconds(elapsed));
      if (reason) {
        auto sending = settings.sender.send(bus::Failed{*reason + ". It was shut down; the next message starts a fresh one"});
        (void)co_await std::move(sending);
        co_return;
      }
    } else {
      silent_windows = 0;
    }
    // If the server refuses every connection from the start, the 41st round gives up, after 40
    // pauses of 250 ms, or about 10 s.
    if (++attempts > 40) {
      auto sending = settings.sender.send(bus::Unavailable{});
      (void)co_await std::move(sending);
      co_return;
    }
    co_await clock.sleep_until(clock.now() + std::chrono::milliseconds(250));
  }
}

}  // namespace tessarin::harness::opencode
