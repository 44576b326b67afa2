#include "engine/uploads/chat_uploads.hpp"

#include <algorithm>

#include "base/runtime/blocking.hpp"
#include "doc/chat/chat_doc.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/git/paths.hpp"
#include "engine/uploads/upload_names.hpp"

namespace tessarin::engine::uploads {

namespace {

using Upload = dispatch::AttachmentBounds::Upload;

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Whether `path` lies strictly below `root`, component by component.
bool below(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto r = root.lexically_normal();
  const auto p = path.lexically_normal();
  return git::path_is_under(p, r) && !git::path_is_under(r, p);
}

std::vector<std::filesystem::path> store_folders(const UploadStore& store) {
  std::vector<std::filesystem::path> folders{store.primary()};
  for (auto& extra : store.extra_roots()) folders.push_back(std::move(extra));
  return folders;
}

// The store's folder that holds `path` as written, or once resolved.
std::optional<std::filesystem::path> store_folder_of(const UploadStore& store, const std::filesystem::path& path) {
  const auto real = resolved(path);
  for (const auto& folder : store_folders(store)) {
    if (below(folder, path)) return folder;
    if (auto real_folder = resolved(folder); real_folder && real && below(*real_folder, *real)) return folder;
  }
  return std::nullopt;
}

// Whether `path` lies in one of the store's folders as written (below the
// folder as configured, or as it resolves): a file elsewhere is no upload,
// wherever a link put in its place leads.
bool in_store_as_written(const UploadStore& store, const std::filesystem::path& path) {
  return std::ranges::any_of(store_folders(store), [&](const std::filesystem::path& folder) {
    if (below(folder, path)) return true;
    auto real_folder = resolved(folder);
    return real_folder && below(*real_folder, path);
  });
}

// The upload an attachment names: a pending reference's staging file, else
// the path itself when it lies in the store as written.
std::optional<std::filesystem::path> attached_file(const UploadStore& store, std::string_view attached) {
  if (!is_pending_ref(attached)) {
    std::filesystem::path path{std::string(attached)};
    if (!in_store_as_written(store, path)) return std::nullopt;
    return path;
  }
  auto ref = parse_pending_ref(attached);
  if (!ref) return std::nullopt;
  return pending_upload_path(store.primary(), ref->upload_id, ref->file_name);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  auto real_a = resolved(a);
  auto real_b = resolved(b);
  return real_a && real_b && *real_a == *real_b;
}

void add_text_refs(std::vector<std::string>& out, std::string_view text) {
  for (auto& ref : dochost::pending_refs_in_text(text)) out.push_back(std::move(ref));
}

}  // namespace

std::vector<std::string> chat_attachments(const doc::ChatDoc& doc) {
  std::vector<std::string> out;
  if (auto commands = doc.read_commands()) {
    for (const auto& command : *commands) {
      // An agent's command makes no upload the chat's own.
      if (command.agent) continue;
      if (const auto* run = std::get_if<doc::command::Run>(&command.payload)) {
        out.insert(out.end(), run->request.attachments.begin(), run->request.attachments.end());
        add_text_refs(out, run->request.prompt);
      } else if (const auto* steer = std::get_if<doc::command::Steer>(&command.payload)) {
        add_text_refs(out, steer->prompt);
      }
    }
  }
  for (const auto& queued : doc.read_queue()) {
    if (queued.agent) continue;
    out.insert(out.end(), queued.request.attachments.begin(), queued.request.attachments.end());
    add_text_refs(out, queued.request.prompt);
  }
  if (auto messages = doc.read_messages())
    for (const auto& message : *messages)
      for (const auto& part : message.parts)
        if (const auto* image = std::get_if<doc::part::Image>(&part)) out.push_back(image->path);
  return out;
}

std::optional<Upload> judge_upload(const UploadStore& store, const std::string& path,
                                   const std::vector<std::string>& attached) {
  if (is_pending_ref(path)) {
    // A reference is the chat's own only as its messages wrote it.
    const bool own = std::ranges::find(attached, path) != attached.end() && parse_pending_ref(path);
    return Upload{own ? std::optional(store.primary()) : std::nullopt};
  }
  const std::filesystem::path wanted{path};
  auto folder = store_folder_of(store, wanted);
  if (!folder) return std::nullopt;
  const bool own = std::ranges::any_of(attached, [&](const std::string& a) {
    auto file = attached_file(store, a);
    return file && same_file(*file, wanted);
  });
  return Upload{own ? std::move(folder) : std::nullopt};
}

rt::Awaitable<std::optional<Upload>> ChatUploads::upload_named(std::string chat_id, std::string path) const {
  auto work = [store = store_, docs = docs_, chat_id = std::move(chat_id), path = std::move(path)] {
    std::vector<std::string> attached;
    // A chat hosted elsewhere keeps its uploads on its own device.
    if (docs && docs->hosts_chat(chat_id))
      if (auto chat = docs->load_chat(chat_id)) attached = chat_attachments(*(*chat)->doc);
    return judge_upload(*store, path, attached);
  };
  auto judged = co_await rt::run_blocking(std::move(work));
  // A failed look finds the path an upload of nobody's: it is refused.
  if (!judged) co_return Upload{};
  co_return std::move(*judged);
}

}  // namespace tessarin::engine::uploads
