// Internal to the registry replica: what the walks of the unsent tail of
// pending batches have learned, so that a walk over the same batches plus
// appended ones can start where the last one ended and reach exactly what a
// walk from the start would. Kept after a walk that merged nothing, and after
// a single merge that provably opens no further merge (see compact.cpp);
// dropped whenever the tail changes in any other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "doc/registry/doc.hpp"

namespace tessarin::registry {

// A slot of the tail: the serial number of its batch (increasing along the
// tail, stable while batches before it are removed) and the operation index.
struct TailPos {
  std::size_t batch = 0;
  std::size_t op = 0;
  friend auto operator<=>(const TailPos&, const TailPos&) = default;
};

struct LastWrite {
  TailPos pos;
  bool status_change = false;
  // An earlier operation of the same row stands in the tail before this one.
  bool has_earlier = false;
};

struct RegistryDoc::CompactionMemo {
  std::size_t tail_begin = 0;  // index in pending of the tail's first batch
  // The serial of every tail batch walked so far, in tail order.
  std::vector<std::uint64_t> serials;
  std::uint64_t next_serial = 0;
  // Keyed by table, a NUL byte and the row id.
  std::unordered_map<std::string, LastWrite> last;
  std::unordered_map<std::string, TailPos> chat_mark;
};

}  // namespace tessarin::registry
