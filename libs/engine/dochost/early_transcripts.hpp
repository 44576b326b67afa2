// `WatchDocMessages` while the engine is still being assembled: the chat's
// transcript read from the document store alone, so that a window opening
// a chat after a restart does not wait for the rest of the engine. Only a
// plain call of this device's window is taken (no target device, no agent,
// no paired device, no opening tail), and only for a chat whose stored
// document is of the chat2 room form, which every open loads as it is,
// whatever the registry says. The first item comes from the stored
// snapshot with the outbox's batches (read only: nothing is written); once
// the engine is assembled (`hand_over`) the stream opens the chat in the
// host and goes on as its watch, sending only what changed since. Any
// other call, a chat of the older form, or a store that cannot be read is
// declined and waits at the start-up gate as before.
//
// Thread-safe; the stream is polled by its call's task only.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/once_cell.hpp"
#include "engine/dispatch/early_calls.hpp"
#include "engine/dochost/doc_host_methods.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::engine::dochost {

class DocHost;

// What the assembled engine hands the early streams: the host (none when
// the engine stops before it was assembled; weak, so that the start-up
// gate, which holds this service, never keeps the host past its stop) and
// the viewer registration.
struct EarlyHandover {
  std::weak_ptr<DocHost> host;
  AddViewer add_viewer;
};

class EarlyTranscripts final : public dispatch::EarlyCalls {
public:
  EarlyTranscripts(std::string device_id, std::shared_ptr<sync::DocsStore> docs);
  rt::Awaitable<std::optional<dispatch::CallResult>> try_call(dispatch::Call& call) override;
  // The engine is assembled: the streams go on over `host`. Once only.
  void hand_over(EarlyHandover handover);
  // The engine stops: streams still waiting end, and the store is let go.
  void finish();

private:
  std::shared_ptr<sync::DocsStore> docs() const;

  std::string device_id_;
  mutable std::mutex mu_;
  std::shared_ptr<sync::DocsStore> docs_;  // under mu_; none once finished
  std::shared_ptr<rt::OnceCell<EarlyHandover>> handover_ = std::make_shared<rt::OnceCell<EarlyHandover>>();
};

}  // namespace tessarin::engine::dochost
