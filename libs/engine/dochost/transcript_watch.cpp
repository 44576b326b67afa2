/*
 * Produces the items of a transcript watch, one for each call of next(). TranscriptWatch compares
 * the view's entries with those it last took and sends the difference as a delta, or a reset when
 * it has no earlier entries or the diff asks for the whole transcript. OpeningTailStream hands out
 * its prepared item first, subscribes on the following call and from then on forwards to an inner
 * TranscriptWatch. Once a stream has set ended_, further calls return the end at once.
 */
#include "engine/dochost/transcript_watch.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

namespace {

rpc::StreamStep end_of_stream() { return std::optional<json::Value>{}; }

}  // namespace

TranscriptWatch::TranscriptWatch(ViewSubscription<TranscriptView> view, std::shared_ptr<doc::ChatDoc> doc,
                                 std::shared_ptr<void> viewer)
    : view_(std::move(view)), doc_(std::move(doc)), viewer_(std::move(viewer)) {}

// Members are initialised in declaration order, so previous_ has already been moved in when
// resumed_ tests it. If `sent` had not produced an item, previous_ is null and this watch begins
// with a full reset.
TranscriptWatch::TranscriptWatch(ViewSubscription<TranscriptView> view, std::shared_ptr<doc::ChatDoc> doc,
                                 std::shared_ptr<void> viewer, TranscriptWatch&& sent)
    : view_(std::move(view)),
      doc_(std::move(doc)),
      viewer_(std::move(viewer)),
      previous_(std::move(sent.previous_)),
      previous_ids_(std::move(sent.previous_ids_)),
      previous_replay_(std::move(sent.previous_replay_)),
      baseline_(std::move(sent.baseline_)),
      usage_sent_(std::move(sent.usage_sent_)),
      resumed_(previous_ != nullptr),
      ended_(sent.ended_) {}

rt::Awaitable<rpc::StreamStep> TranscriptWatch::next() {
  if (ended_) co_return end_of_stream();
  for (;;) {
    TranscriptView current;
    if (!previous_) {
      // The first item is built from what the view holds now, without waiting for a change.
      current = view_.receiver.get();
    } else if (resumed_) {
      resumed_ = false;
      current = view_.receiver.get();
      // The replay lengths came from the other view: alike, they are the same.
      if (current.replay && previous_replay_ && *current.replay == *previous_replay_) previous_replay_ = current.replay;
    } else {
      auto changed = co_await view_.receiver.next();
      if (!changed) {
        ended_ = true;  // the chat's view closed
        co_return end_of_stream();
      }
      current = std::move(*changed);
    }
    auto usage = doc_->read_context_usage();
    TranscriptUpdate update;
    if (!previous_) {
      auto entries = entry_values(*current.entries);
      previous_ids_ = TranscriptIds(*current.entries);
      // Taken before `entries` is moved into the reset. The member is kept, because later replay
      // baselines are merged with it.
      baseline_ = replay_baseline_of(entries);
      update = TranscriptReset{std::move(entries), usage, ReplayBaseline{baseline_}, std::nullopt};
    } else {
      std::optional<ReplayBaseline> replay;
      // This compares the shared pointers, not the maps, so a new map counts as a change even with
      // equal contents. Merging keeps the longer text: 10 bytes in baseline_ and 6 in the view's
      // replay gives 10.
      if (current.replay != previous_replay_)
        replay = ReplayBaseline{merge_replay_lengths(*current.replay, baseline_)};
      auto diff = diff_transcript(*previous_, *current.entries, previous_ids_);
      if (std::holds_alternative<SendWholeTranscript>(diff)) {
        update = TranscriptReset{entry_values(*current.entries), usage, std::move(replay), std::nullopt};
      } else {
        auto& changes = std::get<TranscriptChanges>(diff);
        // A changed context usage or a replay baseline is enough for an item, even when no entry
        // changed.
        bool quiet = changes.upsert.empty() && changes.append.empty() && changes.remove.empty() &&
                     usage == usage_sent_ && !replay;
        // Taken over even when nothing is sent, so that the next diff starts from the entries just
        // compared. usage_sent_ can stay, since a quiet round means it is equal.
        previous_ = current.entries;
        previous_replay_ = current.replay;
        if (quiet) continue;
        update = TranscriptDelta{std::move(changes.upsert), std::move(changes.append), std::move(changes.remove),
                                 changes.count, usage, std::move(replay)};
      }
    }
    previous_ = current.entries;
    previous_replay_ = current.replay;
    usage_sent_ = usage;
    auto item = transcript_update_json(update);
    if (!item) {
      ended_ = true;
      co_return end_of_stream();
    }
    co_return std::optional<json::Value>(std::move(*item));
  }
}

OpeningTailStream::OpeningTailStream(json::Value opening, std::shared_ptr<DocHost> host,
                                     std::shared_ptr<OpenChat> chat, std::shared_ptr<void> viewer)
    : opening_(std::move(opening)), host_(std::move(host)), chat_(std::move(chat)), viewer_(std::move(viewer)) {}

rt::Awaitable<rpc::StreamStep> OpeningTailStream::next() {
  if (ended_) co_return end_of_stream();
  if (opening_) {
    auto item = std::move(*opening_);
    opening_.reset();
    co_return std::optional<json::Value>(std::move(item));
  }
  if (!inner_) {
    // The lambda holds its own shared pointers, which keep the host and chat alive while the
    // blocking pool runs it.
    auto subscribe = [host = host_, chat = chat_] { return host->subscribe_transcript(*chat); };
    auto subscribed = co_await rt::run_blocking(std::move(subscribe));
    if (!subscribed) {
      LOG_WARN(log_target, "transcript opening failed", {"error", subscribed.error().message()});
      ended_ = true;
      co_return end_of_stream();
    }
    inner_ = std::make_unique<TranscriptWatch>(std::move(*subscribed), chat_->doc, std::move(viewer_));
    // The inner watch now has its own pointer to the document, so the chat and host can be let go.
    // This must come after chat_->doc was read above.
    chat_.reset();
    host_.reset();
  }
  co_return co_await inner_->next();
}

}  // namespace tessarin::engine::dochost
