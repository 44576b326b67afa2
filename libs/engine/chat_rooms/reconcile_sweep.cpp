/*
 * Picks the next chats by id after the job's cursor and hands them to the store as one step.
 */
#include "engine/chat_rooms/reconcile_sweep.hpp"

#include <algorithm>

namespace tessarin::engine::chat_rooms {

std::vector<std::string> reconcile_batch(const workspace::RecordList<registry::Chat>& chats, std::string_view device,
                                         std::string_view after) {
  std::vector<std::string> ids;
  for (const auto& chat : chats)
    if (chat.device_id == device && std::string_view(chat.id) > after) ids.push_back(chat.id);
  // Sorted before the cut: the next batch takes only ids after the cursor, so cutting an unsorted
  // list could pass over smaller ids for good. 70 chats come out as 32, 32, 6 and then none.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > reconcile_batch_size) ids.resize(reconcile_batch_size);
  return ids;
}

bool reconcile_step(sync::DocsStore& store, const workspace::ChatList& chats, std::string_view device) {
  auto job = store.read_reconcile_job();
  if (!job || !*job) return false;
  static const workspace::RecordList<registry::Chat> none;
  const auto batch = reconcile_batch(chats ? *chats : none, device, (*job)->cursor);
  return store.reconcile_step((*job)->version, batch).has_value();
}

}  // namespace tessarin::engine::chat_rooms
