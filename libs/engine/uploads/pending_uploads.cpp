/*
 * Turns a pending reference into a file path by parsing it, rebuilding the name its upload is
 * stored under and checking that a regular file is there. Nothing is remembered between calls, so
 * a reference that gives nothing now can resolve later, once its file exists.
 */
#include "engine/uploads/pending_uploads.hpp"

#include <sys/stat.h>

#include "engine/dochost/delivery_pass.hpp"
#include "engine/uploads/upload_names.hpp"

namespace tessarin::engine::uploads {

namespace {

class StoreResolver final : public dochost::PendingUploads {
public:
  explicit StoreResolver(std::shared_ptr<const UploadStore> store) : store_(std::move(store)) {}

  std::optional<std::string> resolve(std::string_view reference) const override {
    auto ref = parse_pending_ref(reference);
    if (!ref) return std::nullopt;
    auto path = pending_upload_path(store_->primary(), ref->upload_id, ref->file_name);
    // A link in the store's folder is nobody's upload.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path.string();
  }

  std::vector<std::filesystem::path> folders() const override {
    // The primary folder comes first and the extra roots follow, while resolve looks in the
    // primary one alone.
    std::vector<std::filesystem::path> out{store_->primary()};
    for (auto& extra : store_->extra_roots()) out.push_back(std::move(extra));
    return out;
  }

private:
  std::shared_ptr<const UploadStore> store_;
};

}  // namespace

std::shared_ptr<dochost::PendingUploads> pending_upload_resolver(std::shared_ptr<const UploadStore> store) {
  return std::make_shared<StoreResolver>(std::move(store));
}

void kick_open_chats(const std::shared_ptr<dochost::DocHost>& host) { dochost::start_delivery_pass(host); }

}  // namespace tessarin::engine::uploads
