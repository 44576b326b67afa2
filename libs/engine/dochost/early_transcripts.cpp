#include "engine/dochost/early_transcripts.hpp"

#include "api/chats/chat_params.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/chat_views.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/dochost/transcript_watch.hpp"

namespace tessarin::engine::dochost {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";

rpc::StreamStep end_of_stream() { return std::optional<json::Value>{}; }

// A chat's document as the store holds it: the chat2 snapshot with this
// device's outbox batches imported, read beside the store's other calls (a batch that does not import is left
// for the host's load to set aside). None for a chat of another form, or
// when the store cannot be read.
std::shared_ptr<doc::ChatDoc> stored_chat2(sync::DocsStore& docs, std::string_view chat_id) {
  // Its own connection: the assembly's store work (the registry's load and
  // save) holds the store's one connection for long stretches.
  auto stored = docs.read_document_apart(chat_id);
  if (!stored || !stored->snapshot || stored->snapshot->epoch < 2) return nullptr;
  auto doc = doc::ChatDoc::load(stored->snapshot->bytes);
  if (!doc) return nullptr;
  auto edits = (*doc)->lock();
  for (const auto& batch : stored->outbox) (void)(*doc)->document().import(batch.bytes, "outbox");
  return *doc;
}

// The stored transcript first, then the host's watch of the chat.
class EarlyTranscriptStream final : public rpc::ReplyStream {
public:
  EarlyTranscriptStream(std::string chat_id, std::shared_ptr<doc::ChatDoc> doc,
                        std::shared_ptr<rt::OnceCell<EarlyHandover>> handover)
      : chat_id_(std::move(chat_id)),
        doc_(std::move(doc)),
        channel_(std::make_unique<TranscriptChannel>()),
        handover_(std::move(handover)) {}

  // Reads the stored transcript's view. Blocking.
  void prepare() { stored_ = std::make_unique<TranscriptWatch>(channel_->subscribe(*doc_, chat_id_), doc_); }

  rt::Awaitable<rpc::StreamStep> next() override {
    if (ended_) co_return end_of_stream();
    if (!sent_first_) {
      sent_first_ = true;
      co_return co_await stored_->next();
    }
    if (!live_) {
      auto handover = co_await handover_->wait();
      auto host = handover.host.lock();
      if (!host) co_return finished();
      std::shared_ptr<void> viewer = handover.add_viewer ? handover.add_viewer(chat_id_) : nullptr;
      auto chat = co_await host->open(chat_id_);
      if (!chat) {
        LOG_WARN(log_target, "transcript opening failed", {"chat", chat_id_}, {"error", chat.error().message()});
        co_return finished();
      }
      auto subscribe = [host, opened = *chat] { return host->subscribe_transcript(*opened); };
      auto subscribed = co_await rt::run_blocking(std::move(subscribe));
      if (!subscribed) {
        LOG_WARN(log_target, "transcript opening failed", {"chat", chat_id_},
                 {"error", subscribed.error().message()});
        co_return finished();
      }
      live_ = std::make_unique<TranscriptWatch>(std::move(*subscribed), (*chat)->doc, std::move(viewer),
                                                std::move(*stored_));
      stored_.reset();
      channel_.reset();
      doc_.reset();
    }
    co_return co_await live_->next();
  }

private:
  rpc::StreamStep finished() {
    ended_ = true;
    return end_of_stream();
  }

  std::string chat_id_;
  std::shared_ptr<doc::ChatDoc> doc_;  // the stored one, until the hand-over
  std::unique_ptr<TranscriptChannel> channel_;
  std::unique_ptr<TranscriptWatch> stored_;
  std::shared_ptr<rt::OnceCell<EarlyHandover>> handover_;
  std::unique_ptr<TranscriptWatch> live_;
  bool sent_first_ = false;
  bool ended_ = false;
};

}  // namespace

EarlyTranscripts::EarlyTranscripts(std::string device_id, std::shared_ptr<sync::DocsStore> docs)
    : device_id_(std::move(device_id)), docs_(std::move(docs)) {}

void EarlyTranscripts::hand_over(EarlyHandover handover) { (void)handover_->set(std::move(handover)); }

void EarlyTranscripts::finish() {
  (void)handover_->set(EarlyHandover{});
  std::lock_guard lock(mu_);
  docs_.reset();
}

std::shared_ptr<sync::DocsStore> EarlyTranscripts::docs() const {
  std::lock_guard lock(mu_);
  return docs_;
}

rt::Awaitable<std::optional<dispatch::CallResult>> EarlyTranscripts::try_call(dispatch::Call& call) {
  using Taken = std::optional<dispatch::CallResult>;
  if (!call.method || call.method->method != api::Method::WatchDocMessages) co_return Taken{};
  if (call.agent || call.paired || call.stays_here || call.route.target) co_return Taken{};
  auto docs = this->docs();
  if (handover_->is_set() || !docs) co_return Taken{};
  if (api::opening_tail_requested(call.params)) co_return Taken{};
  auto params = json::read_parsed<api::ChatParams>(call.params);
  if (!params) co_return Taken{};
  auto read = [docs, chat_id = params->chat_id, cell = handover_]() -> std::unique_ptr<EarlyTranscriptStream> {
    auto doc = stored_chat2(*docs, chat_id);
    if (!doc) return nullptr;
    auto stream = std::make_unique<EarlyTranscriptStream>(chat_id, std::move(doc), cell);
    stream->prepare();
    return stream;
  };
  auto stream = co_await rt::run_blocking(std::move(read));
  if (!stream || !*stream) co_return Taken{};
  co_return Taken{dispatch::CallResult(rpc::RpcReply(rpc::ReplyStreamPtr(std::move(*stream))))};
}

}  // namespace tessarin::engine::dochost
