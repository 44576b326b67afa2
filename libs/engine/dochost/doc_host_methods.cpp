/*
 * Puts the chat document host behind three dispatch arms: a transcript watch, a transfer watch and
 * a focus call. The transcript arm reads its params twice, for the chat id and for the
 * opening-tail flag, and that flag picks which of two streams is returned. Building the tail,
 * subscribing and changing the focus go through `rt::run_blocking`, and a failure in any of them
 * comes back to the caller as an error.
 */
#include "engine/dochost/doc_host_methods.hpp"

#include "api/chats/chat_params.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/dochost/transcript_reads.hpp"
#include "engine/dochost/transcript_watch.hpp"

namespace tessarin::engine::dochost {

namespace {

rt::Awaitable<Result<rpc::ReplyStreamPtr>> watch_doc_messages(std::shared_ptr<DocHost> host, AddViewer add_viewer,
                                                              json::Value params) {
  auto chat_params = json::read_parsed<api::ChatParams>(params);
  if (!chat_params) co_return fail(Error::bad_params(chat_params.error().message()));
  // The id is moved out of the parsed value; `params` itself stays whole for the tail check below.
  auto chat_id = std::move(chat_params->chat_id);
  // A viewer from before anything is opened until the stream ends.
  std::shared_ptr<void> viewer = add_viewer ? add_viewer(chat_id) : nullptr;
  if (api::opening_tail_requested(params)) {
    struct Opening {
      json::Value item;
      std::shared_ptr<OpenChat> chat;
    };
    // Opening the chat and building its tail share one blocking job, hence the plain `open_chat`
    // here where the other path awaits `open`. The chat travels back with the item because the
    // stream is given both.
    auto open_tail = [host, chat_id]() -> Result<Opening> {
      auto chat = host->open_chat(chat_id);
      if (!chat) return std::unexpected(chat.error());
      auto item = build_opening_tail(*(*chat)->doc);
      if (!item) return std::unexpected(item.error());
      return Opening{std::move(*item), std::move(*chat)};
    };
    auto opened = co_await rt::run_blocking(std::move(open_tail));
    if (!opened) co_return fail(std::move(opened.error()));
    co_return std::make_unique<OpeningTailStream>(std::move(opened->item), host, std::move(opened->chat),
                                                  std::move(viewer));
  }
  auto chat = co_await host->open(chat_id);
  if (!chat) co_return fail(std::move(chat.error()));
  // The job holds its own reference to the chat, so `*chat` can still supply `doc` once the
  // subscription is made.
  auto subscribe = [host, opened_chat = *chat] { return host->subscribe_transcript(*opened_chat); };
  auto subscribed = co_await rt::run_blocking(std::move(subscribe));
  if (!subscribed) co_return fail(std::move(subscribed.error()));
  co_return std::make_unique<TranscriptWatch>(std::move(*subscribed), (*chat)->doc, std::move(viewer));
}

rt::Awaitable<Result<json::Value>> focus_chat(std::shared_ptr<DocHost> host, api::ChatParams params) {
  auto focus = [host, id = std::move(params.chat_id)] { return host->focus_chat(id); };
  auto focused = co_await rt::run_blocking(std::move(focus));
  if (!focused) co_return std::unexpected(focused.error());
  co_return json::Value(json::Object{});
}

}  // namespace

// An arm that cannot be added ends the registration with its error, and the later arms are not
// tried.
Result<void> register_doc_host_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host,
                                       AddViewer add_viewer) {
  // The watch reads {chatId} itself: `openingTail` comes from the same
  // params value and is never a reading error.
  auto watch = dispatch::make_arm<json::Value>([host, add_viewer](json::Value params) {
    // The arm can be called many times, so the host and the viewer callback are copied into each
    // watch; the params belong to this call and are moved.
    return watch_doc_messages(host, add_viewer, std::move(params));
  });
  if (auto r = table.add(api::Method::WatchDocMessages, std::move(watch)); !r) return r;
  // The attachments on their way to the devices that host their chats.
  auto transfers = dispatch::make_arm([host]() -> Result<rpc::ReplyStreamPtr> {
    return dispatch::make_watch_stream(host->transfers().subscribe(),
                                       [](const std::vector<TransferProgress>& list) { return json::to_value(list); });
  });
  if (auto r = table.add(api::Method::WatchTransfers, std::move(transfers)); !r) return r;
  return table.add(api::Method::FocusChat, dispatch::make_arm<api::ChatParams>([host](api::ChatParams params) {
                     return focus_chat(host, std::move(params));
                   }));
}

}  // namespace tessarin::engine::dochost
