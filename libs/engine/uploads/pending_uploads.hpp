// The chat document host's view of the upload store: the resolver of
// pending upload references (a reference resolves once its upload is
// committed, to the file it was stored as), and the wake-up of the open
// chats after a commit, so the commands and queued messages that waited for
// those bytes go out.
//
// The resolver is shared by handle and safe from any thread; `resolve`
// looks at the file system (blocking). `kick_open_chats` returns at once:
// the drains run as the host's tasks.
#pragma once

#include <memory>

#include "engine/dochost/chat_sessions.hpp"
#include "engine/uploads/upload_store.hpp"

namespace tessarin::engine::dochost {
class DocHost;
}

namespace tessarin::engine::uploads {

std::shared_ptr<dochost::PendingUploads> pending_upload_resolver(std::shared_ptr<const UploadStore> store);

// For every open chat: a command drain, then the queued-message sending
// (the host's delivery pass).
void kick_open_chats(const std::shared_ptr<dochost::DocHost>& host);

}  // namespace tessarin::engine::uploads
