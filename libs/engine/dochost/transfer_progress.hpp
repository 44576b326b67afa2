// The attachments this device is moving to the device that hosts a chat,
// as the window's `WatchTransfers` shows them: one entry per upload id
// (publishing an id again replaces its figures), kept in a watch channel
// whose every change wakes the watchers.
//
// Thread-safe: each call takes the channel's lock for one change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/runtime/watch.hpp"

namespace tessarin::engine::dochost {

struct TransferProgress {
  std::string upload_id;
  std::string file_name;
  std::uint64_t done = 0;   // bytes sent so far
  std::uint64_t total = 0;  // the file's size
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
TESSARIN_JSON_RECORD(TransferProgress, "TransferProgress",
  (upload_id, "uploadId", required),
  (file_name, "fileName", required),
  (done, "done", required),
  (total, "total", required));

class TransferList {
public:
  void publish(std::string_view upload_id, std::string_view file_name, std::uint64_t done, std::uint64_t total);
  // Removes every entry of the upload id.
  void clear(std::string_view upload_id);
  std::vector<TransferProgress> current() const { return list_.get(); }
  rt::WatchReceiver<std::vector<TransferProgress>> subscribe() const { return list_.subscribe(); }

private:
  rt::WatchSender<std::vector<TransferProgress>> list_{{}};
};

}  // namespace tessarin::engine::dochost
