// The reply streams of `WatchDocMessages`. `TranscriptWatch` follows an
// open chat's transcript view: its first item resets the window's copy
// (with the replay baseline of what it holds), every later one carries only
// what changed, and a change that alters nothing the window sees yields no
// item. `OpeningTailStream` puts the opening tail (the newest part of the
// transcript) first and then subscribes and goes on as a TranscriptWatch.
//
// Each stream is polled by the task serving its call only. It never holds
// the view's lock across a wait; the view's channel keeps only the latest
// value, so a slow window gets one item covering everything since its
// last. The stream ends when the chat's view closes (the chat was closed)
// or an item cannot be written. A watch may go on from another one over the
// same chat (a transcript first read from the store while the engine
// started), sending only what changed since. It holds the chat's document, which keeps
// the chat from being evicted while watched, and an optional viewer guard.
#pragma once

#include <memory>
#include <optional>

#include "base/json/value.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/chat_views.hpp"
#include "engine/dochost/transcript_delta.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dochost {

class DocHost;
class OpenChat;

class TranscriptWatch final : public rpc::ReplyStream {
public:
  TranscriptWatch(ViewSubscription<TranscriptView> view, std::shared_ptr<doc::ChatDoc> doc,
                  std::shared_ptr<void> viewer = nullptr);
  // Goes on from `sent`, a watch of the same chat over another view, whose
  // items the window already holds: the first item carries only what the
  // view differs from them, and none comes while nothing does.
  TranscriptWatch(ViewSubscription<TranscriptView> view, std::shared_ptr<doc::ChatDoc> doc,
                  std::shared_ptr<void> viewer, TranscriptWatch&& sent);
  rt::Awaitable<rpc::StreamStep> next() override;

private:
  ViewSubscription<TranscriptView> view_;
  std::shared_ptr<doc::ChatDoc> doc_;
  std::shared_ptr<void> viewer_;
  std::shared_ptr<const TranscriptEntries> previous_;
  TranscriptIds previous_ids_;  // of previous_
  std::shared_ptr<const ReplayLengths> previous_replay_;
  ReplayLengths baseline_;
  std::optional<doc::ContextUsage> usage_sent_;
  bool resumed_ = false;  // the view is not compared with what was sent yet
  bool ended_ = false;
};

class OpeningTailStream final : public rpc::ReplyStream {
public:
  OpeningTailStream(json::Value opening, std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat,
                    std::shared_ptr<void> viewer = nullptr);
  rt::Awaitable<rpc::StreamStep> next() override;

private:
  std::optional<json::Value> opening_;
  std::shared_ptr<DocHost> host_;
  std::shared_ptr<OpenChat> chat_;  // until the watch has subscribed
  std::shared_ptr<void> viewer_;
  std::unique_ptr<TranscriptWatch> inner_;
  bool ended_ = false;
};

}  // namespace tessarin::engine::dochost
