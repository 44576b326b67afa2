#include "engine/remote_peers/merged_watch.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"

#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/dispatch/passed_error.hpp"

namespace tessarin::engine::remote_peers {

namespace {

const json::Array& peer_rows(const PeerViews& views, RowKind kind) {
  switch (kind) {
    case RowKind::Devices: return views.devices;
    case RowKind::Spaces: return views.spaces;
    case RowKind::Chats: return views.chats;
    case RowKind::Sessions: return views.sessions;
  }
  return views.chats;
}

// The local stream's latest item: its rows as a tree, or, read as text
// (prepared items), that text with its rows read only once a peer row must
// be merged in.
struct LocalSide {
  std::optional<json::Array> rows;
  std::shared_ptr<const std::string> text;
  std::optional<rpc::RpcError> error;  // the local stream's last word

  bool has_item() const { return rows || text; }
};

class MergedStream final : public rpc::ReplyStream {
public:
  MergedStream(rpc::ReplyStreamPtr local, rt::WatchReceiver<PeerViews> peers, RowKind kind)
      : local_(std::move(local)), peers_(std::move(peers)), kind_(kind) {
    prepares_items = local_->prepares_items;
  }
  ~MergedStream() override { pump_.abort(); }
  MergedStream(const MergedStream&) = delete;
  MergedStream& operator=(const MergedStream&) = delete;

  rt::Awaitable<rpc::StreamStep> next() override {
    if (finished_) co_return std::optional<json::Value>{};
    auto views = co_await advance(false);
    if (!views) co_return finish();
    co_return std::optional<json::Value>(json::Value(merged(*views)));
  }

  // With no peer row to merge in, the local item's text goes out as it
  // came: a long list is never read into a tree and written again.
  rt::Awaitable<rpc::PreparedStep> next_prepared() override {
    if (!prepares_items) co_return co_await rpc::ReplyStream::next_prepared();
    if (finished_) co_return std::optional<rpc::PreparedOk>{};
    auto views = co_await advance(true);
    if (!views) {
      auto end = finish();
      if (!end) co_return std::unexpected(std::move(end.error()));
      co_return std::optional<rpc::PreparedOk>{};
    }
    const auto& peers = peer_rows(*views, kind_);
    std::string merged_text;
    std::string_view text;
    if (current_.text && peers.empty()) {
      text = *current_.text;
    } else {
      merged_text = json::write(json::Value(merged(*views)));
      text = merged_text;
    }
    co_return std::optional<rpc::PreparedOk>(rpc::PreparedOk::build_item(
        text.size(), [&](char* out) { std::memcpy(out, text.data(), text.size()); }));
  }

private:
  // Waits for the next item's state: the peers' views it shows beside the
  // local rows in current_, or none once the stream ends (finish() says
  // how). The first call starts the task that reads the local stream, as
  // text when `as_text`.
  rt::Awaitable<std::optional<PeerViews>> advance(bool as_text) {
    if (!started_) {
      started_ = true;
      rt::WatchSender<LocalSide> side{LocalSide{}};
      side_ = side.subscribe();
      auto ex = co_await boost::asio::this_coro::executor;
      pump_ = rt::spawn(ex, [local = std::move(local_), side = std::move(side), as_text]() mutable -> rt::Awaitable<void> {
                for (;;) {
                  LocalSide next;
                  if (as_text) {
                    auto step = co_await local->next_prepared();
                    if (!step) {
                      side.modify([&](LocalSide& s) { s.error = std::move(step.error()); });
                      co_return;
                    }
                    if (!*step) co_return;
                    const auto value = (**step).value();
                    if (!value.starts_with('[')) continue;
                    next.text = std::make_shared<const std::string>(value);
                  } else {
                    auto step = co_await local->next();
                    if (!step) {
                      side.modify([&](LocalSide& s) { s.error = std::move(step.error()); });
                      co_return;
                    }
                    if (!*step) co_return;
                    if (!(**step).is_array()) continue;
                    next.rows = std::move((**step).as_array());
                  }
                  side.send(std::move(next));
                }
              }).abort_handle();
      // The first item waits for the local side's first rows.
      for (;;) {
        auto now = side_->get();
        if (now.has_item() || now.error) {
          current_ = std::move(now);
          break;
        }
        auto more = co_await side_->next();
        if (!more) co_return std::nullopt;
        current_ = std::move(*more);
        if (current_.has_item() || current_.error) break;
      }
      if (!current_.has_item()) co_return std::nullopt;
      co_return peers_.get();
    }
    auto which = co_await select_.ready(*side_, peers_);
    if (which == 0) {
      auto more = co_await side_->next();
      if (!more) co_return std::nullopt;
      current_ = std::move(*more);
      if (current_.error || !current_.has_item()) co_return std::nullopt;
      co_return peers_.get();
    }
    auto views = co_await peers_.next();
    if (!views) co_return std::nullopt;
    co_return std::move(*views);
  }

  // The local rows (read from the text the first time they are needed),
  // then every peer row whose key no local row has.
  json::Array merged(const PeerViews& views) {
    if (!current_.rows && current_.text) {
      auto parsed = json::parse(*current_.text);
      current_.rows = parsed && parsed->is_array() ? std::move(parsed->as_array()) : json::Array{};
    }
    return merge_by_key(current_.rows ? *current_.rows : json::Array{}, peer_rows(views, kind_), row_key(kind_));
  }
  rpc::StreamStep finish() {
    finished_ = true;
    if (current_.error) return rpc::rpc_fail(dispatch::call_failure(dispatch::passed_through(*current_.error)));
    return std::optional<json::Value>{};
  }

  rpc::ReplyStreamPtr local_;
  rt::WatchReceiver<PeerViews> peers_;
  RowKind kind_;
  std::optional<rt::WatchReceiver<LocalSide>> side_;
  LocalSide current_;
  rt::AbortHandle pump_;
  rt::Select select_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

std::optional<RowKind> row_kind(api::PeerRows rows) {
  switch (rows) {
    case api::PeerRows::Devices: return RowKind::Devices;
    case api::PeerRows::Spaces: return RowKind::Spaces;
    case api::PeerRows::Chats: return RowKind::Chats;
    case api::PeerRows::Sessions: return RowKind::Sessions;
    case api::PeerRows::None: break;
  }
  return std::nullopt;
}

std::optional<RowKind> watched_rows(api::Method method) { return row_kind(api::method_info(method).peer_rows); }

rpc::ReplyStreamPtr merge_with_peers(rpc::ReplyStreamPtr local, rt::WatchReceiver<PeerViews> peers, RowKind kind) {
  return std::make_unique<MergedStream>(std::move(local), std::move(peers), kind);
}

}  // namespace tessarin::engine::remote_peers
