#include "sync/chat/http_fallback.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/system_events.hpp"
#include "sync/chat/client.hpp"

namespace tessarin::sync {

namespace {

constexpr std::string_view target = "tessarin_sync::chat_client";
constexpr rt::Duration first_backoff = std::chrono::seconds(1);
constexpr rt::Duration max_backoff = std::chrono::seconds(16);

// Clears the client's started flag however the task ends.
struct EndedMark {
  ChatClient& client;
  ~EndedMark() { client.http_fallback_ended(); }
};

struct Batch {
  std::string id;
  std::string bytes;
};

// One push of every pending batch; false on the first failure.
rt::Awaitable<bool> push_pending(ChatClient& client, ChatHttpTransport& http) {
  auto batches = client.with_state([](ChatSyncState& st) {
    std::vector<Batch> out;
    if (st.quota_hold) return out;
    for (const auto& p : st.pending) out.push_back({p.batch_id, p.bytes});
    return out;
  });
  for (auto& b : batches) {
    if (client.counters().connected.load()) co_return true;
    if (!client.with_pending_entry(b.id)) co_return false;
    auto answer = co_await http.push_batch(b.id, std::move(b.bytes));
    if (!answer) {
      LOG_WARN(target, "chat2: http push failed; will retry", {"error", std::string(answer.error().message())});
      co_return false;
    }
    auto ack = json::read<AckHeader>(*answer);
    if (!ack) {
      LOG_WARN(target, "chat2: http push failed; will retry", {"error", std::string(ack.error().message())});
      co_return false;
    }
    client.apply_ack(*ack);
  }
  co_return true;
}

rt::Awaitable<bool> pull_rows(ChatClient& client, ChatHttpTransport& http) {
  struct Before {
    std::uint64_t cursor;
    std::uint64_t own_row;
    std::uint64_t numbering;
  };
  const auto before = client.with_state(
      [](ChatSyncState& st) { return Before{st.cursor, st.highest_own_row(), st.numbering}; });
  const auto cursor = before.cursor;
  auto body = co_await http.pull_rows(cursor);
  if (!body) {
    LOG_WARN(target, "chat2: http pull failed; will retry", {"error", std::string(body.error().message())});
    co_return false;
  }
  // A session started afresh while the pull was out: the answer was asked
  // from a cursor and against pushes the client has since left, and the
  // loss it may show is the one that session already took in.
  if (client.with_state([&](ChatSyncState& st) { return st.numbering != before.numbering; })) co_return true;
  auto frames = split_framed_body(*body);
  if (!frames) {
    LOG_WARN(target, "chat2: http pull failed; will retry", {"error", "rows body does not split into frames"});
    co_return false;
  }
  for (auto& frame : *frames) {
    // A head below a push this device had acknowledged before asking: the
    // room lost it. The next session starts afresh and pushes it back.
    if (frame.kind == frame_kind::rows_done)
      if (auto done = read_rows_done_header(frame.header); done && done->head_seq < before.own_row) {
        const bool noticed = client.with_state([&](ChatSyncState& st) {
          if (st.numbering != before.numbering) return false;
          st.room_renumbered = true;
          return true;
        });
        if (!noticed) co_return true;
        LOG_WARN(target, "chat2: the room's head fell below an acknowledged push; it lost rows",
                 {"head_seq", done->head_seq}, {"acked", before.own_row});
      }
    if (!client.apply_server_frame(std::move(frame), false)) {
      if (client.renumbered()) co_return true;  // the next session starts afresh
      LOG_WARN(target, "chat2: http pull failed; will retry", {"error", "unreadable frame in the rows body"});
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

std::optional<std::vector<ChatFrame>> split_framed_body(std::string_view body) {
  std::vector<ChatFrame> out;
  while (!body.empty()) {
    if (body.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])) << (8 * i);
    if (body.size() - 4 < n) return std::nullopt;
    auto frame = split_frame(body.substr(4, n));
    if (!frame) return std::nullopt;
    out.push_back(std::move(*frame));
    body.remove_prefix(4 + n);
  }
  return out;
}

std::string framed_body(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    const auto n = static_cast<std::uint32_t>(m.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(m);
  }
  return out;
}

rt::Awaitable<void> http_fallback_task(ChatClient client) {
  EndedMark ended{client};
  auto* http = client.http_transport();
  if (!http) co_return;
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  const auto& clock = client.clock();
  rt::Duration backoff = first_backoff;
  while (!client.counters().connected.load()) {
    bool ok = co_await push_pending(client, *http);
    if (ok && !client.counters().connected.load()) ok = co_await pull_rows(client, *http);
    if (client.counters().connected.load()) break;
    rt::Duration pause = client.fallback_period();
    if (ok) backoff = first_backoff;
    else {
      pause = backoff + backoff_jitter(backoff / 4);
      backoff = std::min(backoff * 2, max_backoff);
    }
    while (wake.try_recv()) {
    }
    while (reachable.try_recv()) {
    }
    const auto until = clock.now() + pause;
    while (clock.now() < until && !wake.ready_now() && !reachable.ready_now()) {
      // Short steps, so that a notice or the socket coming back ends the wait.
      co_await clock.sleep_until(std::min(until, clock.now() + std::chrono::milliseconds(250)));
      if (client.counters().connected.load()) co_return;
    }
  }
}

}  // namespace tessarin::sync
