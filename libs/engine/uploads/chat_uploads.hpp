// The uploads' judge of what a chat's agent may read back from the upload
// store (the dispatcher's `AttachmentBounds`). A pending reference, or a
// file in one of the store's folders (as written or resolved), names an
// upload; it is the chat's own when one of the chat's commands or queued
// messages attaches it (in its attachments, or as a "- " line of its text)
// or its transcript shows it as an image (one its agent generated).
//
// Shared by every call; reads the chat's document through the document host
// and looks at the store's folders on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dispatch/bound_check.hpp"
#include "engine/uploads/upload_store.hpp"

namespace tessarin::doc {
class ChatDoc;
}

namespace tessarin::engine::dochost {
class DocHost;
}

namespace tessarin::engine::uploads {

class ChatUploads final : public dispatch::AttachmentBounds {
public:
  ChatUploads(std::shared_ptr<const UploadStore> store, std::shared_ptr<dochost::DocHost> docs)
      : store_(std::move(store)), docs_(std::move(docs)) {}

  rt::Awaitable<std::optional<Upload>> upload_named(std::string chat_id, std::string path) const override;

private:
  std::shared_ptr<const UploadStore> store_;
  std::shared_ptr<dochost::DocHost> docs_;
};

// What the chat's messages attach, as written: the attachments and pending
// references of its commands and queued messages, and its images' paths.
std::vector<std::string> chat_attachments(const doc::ChatDoc& doc);

// The judging itself, given what the chat attaches (blocking).
std::optional<dispatch::AttachmentBounds::Upload> judge_upload(const UploadStore& store, const std::string& path,
                                                                const std::vector<std::string>& attached);

}  // namespace tessarin::engine::uploads
