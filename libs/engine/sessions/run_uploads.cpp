// The uploads stage of a run (and of a steer): pending upload references
// that have arrived name their files.
#include "engine/dochost/command_drain.hpp"
#include "engine/sessions/turn_preparation.hpp"

namespace tessarin::engine::sessions {

void resolve_pending_links(const dochost::PendingUploads& uploads, harness::SessionStart& request) {
  for (auto& attachment : request.attachments)
    if (auto path = uploads.resolve(attachment)) attachment = *path;
  for (const auto& ref : dochost::pending_refs_in_text(request.prompt)) {
    auto path = uploads.resolve(ref);
    if (!path) continue;
    for (auto at = request.prompt.find(ref); at != std::string::npos; at = request.prompt.find(ref, at + path->size()))
      request.prompt.replace(at, ref.size(), *path);
  }
}

}  // namespace tessarin::engine::sessions
