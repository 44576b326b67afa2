/*
 * Takes in rows and acknowledgements from the room and returns batches in flight to unsent.
 */
#include "doc/registry/doc.hpp"

namespace tessarin::registry {

bool RegistryDoc::store_room_rows(std::uint64_t seq, std::vector<RegistryRow> rows) {
  const std::uint64_t before = server_seq_;
  for (auto& row : rows) store_row(std::move(row));
  // The rows are stored whatever `seq` is, but the sequence moves only by one: from 7, 8 advances
  // it, while 10 leaves it at 7 and returns true for the gap.
  if (seq == before + 1) server_seq_ = seq;
  bump_revision();
  return seq > before + 1;
}

void RegistryDoc::retire_acked_batch(std::string_view batch) {
  for (const auto& pending : pending_)
    if (pending.batch == batch)
      for (const auto& op : pending.ops) apply_local_op(op);
  drop_batch(batch);
}

void RegistryDoc::clear_in_flight() {
  bool any = false;
  for (auto& batch : pending_) {
    any = any || batch.in_flight;
    batch.in_flight = false;
  }
  if (any) forget_compaction();
}

}  // namespace tessarin::registry
