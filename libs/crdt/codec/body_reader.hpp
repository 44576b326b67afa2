// The reading half of the blob body (see FORMAT.md): its tables, then its
// changes one at a time, each checked as it is read. decode_blob reads a
// whole body at once; a BlobStream reads one as it arrives, one change at a
// time, giving the reader the texts it already took whole (TextHoles) so
// that a long text is copied once, as its bytes come, and not buffered
// first. Single-task values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "crdt/change.hpp"
#include "crdt/codec/varint.hpp"

namespace tessarin::crdt::codec {

// Texts of text inserts taken out of a body's bytes: each stands where its
// bytes would, just after its length, at `at` (an offset into the reader's
// input, which then goes on with the bytes after the text).
struct TextHole {
  std::size_t at = 0;
  std::size_t size = 0;  // the length the body declares
  std::string text;      // complete once it holds `size` bytes
  // The code points of text[0, counted), counted as the text came in;
  // none once a byte of it is not UTF-8.
  std::size_t counted = 0;
  std::optional<std::size_t> chars = 0;

  bool complete() const noexcept { return text.size() == size; }
  // Counts what came since, up to the last whole character (to the end
  // once complete), so that no long count waits for the last byte.
  void count_more();
};
using TextHoles = std::vector<TextHole>;

class BodyReader {
public:
  // Texts at least this long that the input ends inside are named by
  // cut_text(), so that a stream can take them as they come.
  static constexpr std::size_t long_text = std::size_t{64} << 10;

  BodyReader() = default;
  explicit BodyReader(std::span<const std::uint8_t> body) : r_(body) {}

  // A whole body: its changes, or why it is refused.
  Result<std::vector<Change>> run();

  // Reading step by step. Each step reads from the start of `input` and
  // either succeeds (position() then says how far it read) or fails, with
  // error() set when the bytes are invalid and unset when they only ran out.
  void set_input(std::span<const std::uint8_t> input, TextHoles* holes = nullptr);
  // The peers and containers tables and the number of changes.
  bool read_tables();
  std::size_t change_count() const noexcept { return changes_; }
  // The next change. On a failure the texts it took from `holes` go back.
  std::optional<Change> read_change();

  std::size_t position() const noexcept { return r_.position(); }
  const std::optional<std::string>& error() const noexcept { return error_; }
  // Where a long text the input ended inside starts (its offset and size),
  // after a step that failed for want of input.
  const std::optional<TextHole>& cut_text() const noexcept { return cut_; }

private:
  void invalid(std::string what);
  PeerId peer();
  Counter counter();
  std::optional<OpId> origin(OpId self);
  void value(Value& out, OpId atom, std::size_t depth);
  bool read_op(std::vector<Op>& ops, PeerId peer, Counter counter);
  Change change();
  // The text of a text insert whose length was just read: from a complete
  // hole standing here, or from the input.
  std::optional<std::string_view> text_at(std::size_t size, TextHole*& hole);

  Reader r_{std::span<const std::uint8_t>()};
  std::optional<std::string> error_;
  std::vector<PeerId> peers_;
  std::vector<ContainerId> containers_;
  std::size_t changes_ = 0;
  TextHoles* holes_ = nullptr;
  // The ops of the change being read that took a hole's text, by index.
  std::vector<std::pair<std::size_t, TextHole*>> taken_;
  std::optional<TextHole> cut_;
};

}  // namespace tessarin::crdt::codec
