#include "engine/remote_peers/merged_watch.hpp"

#include <boost/asio/this_coro.hpp>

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

struct LocalSide {
  std::optional<json::Array> rows;
  std::optional<rpc::RpcError> error;  // the local stream's last word
};

class MergedStream final : public rpc::ReplyStream {
public:
  MergedStream(rpc::ReplyStreamPtr local, rt::WatchReceiver<PeerViews> peers, RowKind kind)
      : local_(std::move(local)), peers_(std::move(peers)), kind_(kind) {}
  ~MergedStream() override { pump_.abort(); }
  MergedStream(const MergedStream&) = delete;
  MergedStream& operator=(const MergedStream&) = delete;

  rt::Awaitable<rpc::StreamStep> next() override {
    if (finished_) co_return std::optional<json::Value>{};
    if (!started_) {
      started_ = true;
      rt::WatchSender<LocalSide> side{LocalSide{}};
      side_ = side.subscribe();
      auto ex = co_await boost::asio::this_coro::executor;
      pump_ = rt::spawn(ex, [local = std::move(local_), side = std::move(side)]() mutable -> rt::Awaitable<void> {
                for (;;) {
                  auto step = co_await local->next();
                  if (!step) {
                    side.modify([&](LocalSide& s) { s.error = std::move(step.error()); });
                    co_return;
                  }
                  if (!*step) co_return;
                  if (!(**step).is_array()) continue;
                  side.send(LocalSide{std::move((**step).as_array()), std::nullopt});
                }
              }).abort_handle();
      // The first item waits for the local side's first rows.
      for (;;) {
        auto now = side_->get();
        if (now.rows || now.error) {
          current_ = std::move(now);
          break;
        }
        auto more = co_await side_->next();
        if (!more) co_return finish();
        current_ = std::move(*more);
        if (current_.rows || current_.error) break;
      }
      if (!current_.rows) co_return finish();
      co_return item(peers_.get());
    }
    auto which = co_await select_.ready(*side_, peers_);
    if (which == 0) {
      auto more = co_await side_->next();
      if (!more) co_return finish();
      current_ = std::move(*more);
      if (current_.error || !current_.rows) co_return finish();
      co_return item(peers_.get());
    }
    auto views = co_await peers_.next();
    if (!views) co_return finish();
    co_return item(*views);
  }

private:
  rpc::StreamStep item(const PeerViews& views) {
    return std::optional<json::Value>(json::Value(merge_by_key(*current_.rows, peer_rows(views, kind_), row_key(kind_))));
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
