// What the owner answers to one conversion request, and the table of
// incremental (INCR) transfers in flight: pure logic, without X, so its rules
// can be tested on their own. The X side (owner.cpp) carries the decisions
// out.
//
// Not synchronised: the one serving thread owns the table. Time comes in as a
// parameter, from the serving loop's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessarin::selection_owner {

using Atom = std::uint32_t;
using WindowId = std::uint32_t;
using SteadyTime = std::chrono::steady_clock::time_point;

// The sizes that keep every request below the server's limit.
struct TransferSizes {
  std::size_t direct_limit = 0;  // a target up to this size goes in one property
  std::size_t chunk_size = 1;    // each INCR step sends at most this much
};

// From the connection's maximum request length in bytes: 1,024 bytes of
// margin for the request header, direct replies never above 261,116 bytes
// (the largest request without big requests, less the margin), chunks of at
// most 1 MiB.
TransferSizes transfer_sizes(std::size_t max_request_bytes);

struct ServedTarget {
  Atom atom = 0;
  std::shared_ptr<const std::string> data;
};

// The atoms the answers are built from.
struct ServedSelection {
  Atom clipboard = 0;
  Atom targets = 0;
  Atom timestamp = 0;
  std::uint32_t claim_time = 0;
  std::vector<ServedTarget> served;  // payload order
  TransferSizes sizes;
};

struct ReplyRefuse {};
struct ReplyTargets {
  std::vector<Atom> atoms;
};
struct ReplyTimestamp {
  std::uint32_t time = 0;
};
struct ReplyData {
  const ServedTarget* target = nullptr;
};
struct ReplyIncrStart {
  const ServedTarget* target = nullptr;
};
using SelectionReply = std::variant<ReplyRefuse, ReplyTargets, ReplyTimestamp, ReplyData, ReplyIncrStart>;

// The answer to a request for `target` of `selection`, before the transfer
// table is asked for room.
SelectionReply decide_reply(const ServedSelection& selection, Atom requested_selection, Atom target);

// One step of a transfer: a chunk of the data, or the empty end marker.
struct IncrStep {
  Atom type = 0;
  std::string_view bytes;  // empty for the end marker
  bool end = false;
};

class TransferTable {
public:
  static constexpr std::size_t capacity = 8;
  static constexpr std::chrono::seconds idle_limit{30};

  // Starts (or restarts from offset 0) the transfer for (requestor,
  // property); false when the table is full and holds none for that key.
  bool begin(WindowId requestor, Atom property, const ServedTarget& target, std::size_t chunk_size, SteadyTime now);
  // The next step after the requestor deleted the property; nullopt when no
  // transfer has that key. The end marker removes the transfer.
  std::optional<IncrStep> advance(WindowId requestor, Atom property, SteadyTime now);
  // Drops the transfers idle for the idle limit or more (whole seconds).
  void prune(SteadyTime now);
  void remove_requestor(WindowId requestor);
  void clear() { transfers_.clear(); }
  std::size_t size() const { return transfers_.size(); }

private:
  struct Transfer {
    SteadyTime last_activity;
    std::shared_ptr<const std::string> data;
    std::size_t chunk_size = 1;
    std::size_t offset = 0;
    Atom type = 0;
  };
  std::map<std::pair<WindowId, Atom>, Transfer> transfers_;
};

}  // namespace tessarin::selection_owner
