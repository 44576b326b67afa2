/*
 * Keeps the transfer list by editing it inside the watch channel's modify, looking entries up by
 * upload id.
 */
#include "engine/dochost/transfer_progress.hpp"

#include <algorithm>

namespace tessarin::engine::dochost {

void TransferList::publish(std::string_view upload_id, std::string_view file_name, std::uint64_t done,
                           std::uint64_t total) {
  list_.modify([&](std::vector<TransferProgress>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.upload_id == upload_id; });
    // For a known id only the figures change: the entry keeps its place and the file name it was
    // first published with.
    if (it != list.end()) {
      it->done = done;
      it->total = total;
      return;
    }
    list.push_back({std::string(upload_id), std::string(file_name), done, total});
  });
}

void TransferList::clear(std::string_view upload_id) {
  list_.modify([&](std::vector<TransferProgress>& list) {
    // An id that is not in the list removes nothing.
    std::erase_if(list, [&](const auto& t) { return t.upload_id == upload_id; });
  });
}

}  // namespace tessarin::engine::dochost
