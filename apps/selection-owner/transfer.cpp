#include "selection-owner/transfer.hpp"

#include <algorithm>

namespace tessarin::selection_owner {
namespace {

// 65,535 four-byte units less the margin.
constexpr std::size_t direct_ceiling = 261'116;
constexpr std::size_t chunk_ceiling = 1'048'576;
constexpr std::size_t request_margin = 1'024;

}  // namespace

TransferSizes transfer_sizes(std::size_t max_request_bytes) {
  const std::size_t room = max_request_bytes >= request_margin ? max_request_bytes - request_margin : 0;
  return {std::min(room, direct_ceiling), std::min(std::max<std::size_t>(room, 1), chunk_ceiling)};
}

SelectionReply decide_reply(const ServedSelection& selection, Atom requested_selection, Atom target) {
  if (requested_selection != selection.clipboard) return ReplyRefuse{};
  if (target == selection.targets) {
    // A list too long for one request would make the client drop the
    // connection; refusing keeps the owner serving.
    if ((selection.served.size() + 2) * 4 > selection.sizes.chunk_size) return ReplyRefuse{};
    ReplyTargets list;
    list.atoms.reserve(selection.served.size() + 2);
    for (const auto& served : selection.served) list.atoms.push_back(served.atom);
    list.atoms.push_back(selection.targets);
    list.atoms.push_back(selection.timestamp);
    return list;
  }
  if (target == selection.timestamp) return ReplyTimestamp{selection.claim_time};
  const auto found = std::ranges::find(selection.served, target, &ServedTarget::atom);
  if (found == selection.served.end()) return ReplyRefuse{};
  if (found->data->size() <= selection.sizes.direct_limit) return ReplyData{&*found};
  return ReplyIncrStart{&*found};
}

bool TransferTable::begin(WindowId requestor, Atom property, const ServedTarget& target, std::size_t chunk_size,
                          SteadyTime now) {
  const auto key = std::pair(requestor, property);
  if (transfers_.size() >= capacity && !transfers_.contains(key)) return false;
  transfers_[key] = Transfer{now, target.data, chunk_size, 0, target.atom};
  return true;
}

std::optional<IncrStep> TransferTable::advance(WindowId requestor, Atom property, SteadyTime now) {
  const auto it = transfers_.find(std::pair(requestor, property));
  if (it == transfers_.end()) return std::nullopt;
  Transfer& transfer = it->second;
  transfer.last_activity = now;
  const std::string& data = *transfer.data;
  if (transfer.offset < data.size()) {
    const std::size_t n = std::min(transfer.chunk_size, data.size() - transfer.offset);
    IncrStep step{transfer.type, std::string_view(data).substr(transfer.offset, n), false};
    transfer.offset += n;
    return step;
  }
  const IncrStep end{transfer.type, {}, true};
  transfers_.erase(it);
  return end;
}

void TransferTable::prune(SteadyTime now) {
  std::erase_if(transfers_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.last_activity) >= idle_limit;
  });
}

void TransferTable::remove_requestor(WindowId requestor) {
  std::erase_if(transfers_, [&](const auto& entry) { return entry.first.first == requestor; });
}

}  // namespace tessarin::selection_owner
