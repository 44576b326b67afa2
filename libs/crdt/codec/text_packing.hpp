// The frozen history blocks of a long text, packed while the rest of its
// blob still downloads (BlobStream), so that importing the blob adopts them
// instead of copying the text into the history and compressing it there.
//
// The text's bytes are written by the one thread that feeds the stream.
// Each block, once its bytes are in, is packed by a job handed to `Offload`
// (the blocking pool), or else by whoever collects; other jobs map the
// storage's pages ahead of the bytes, so the copy into it does not stop at
// a page fault every 4 KiB. Each piece of work is done once, by whoever
// claims it first. The text must not move while the packing lives (its
// storage is reserved whole up front), and no job touches it once the
// packing is collected or gone: both wait for the pieces under way at that
// moment (well under a millisecond each) and leave the others undone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "crdt/history_buffer.hpp"

namespace tessarin::crdt::codec {

// Runs a job on another thread, in any order with the other jobs.
using Offload = std::function<void(std::function<void()>)>;

class TextPacking {
public:
  // The blocks a history would freeze of a text of `bytes` bytes at `text`.
  TextPacking(const char* text, std::size_t bytes);
  ~TextPacking();
  TextPacking(TextPacking&&) noexcept = default;
  // Stops this packing first.
  TextPacking& operator=(TextPacking&& other) noexcept;

  // The text's bytes and length; none once collected.
  const char* text() const noexcept;
  std::size_t bytes() const noexcept;
  // The text holds its first `have` bytes: the blocks they complete are
  // handed to `offload` a few at a time (kept for collect() without it).
  void grew(std::size_t have, const Offload& offload);
  // Every block, in order, packed here if no job took it; once.
  std::vector<HistoryBuffer::Block> collect();

private:
  struct Shared;
  void stop();

  std::shared_ptr<Shared> shared_;
  std::size_t handed_ = 0;  // blocks handed to jobs
  bool prefaulted_ = false;  // its storage's prefaulting handed to jobs
};

}  // namespace tessarin::crdt::codec
