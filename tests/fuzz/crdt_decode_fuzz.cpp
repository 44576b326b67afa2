// Feeds arbitrary bytes to the CRDT blob decoder, as a snapshot for a fresh
// document and as an update for a document with history: no input may crash,
// hang or allocate without bound, a refused blob must leave the document as
// it was, and an accepted one must survive a snapshot round trip. The
// history ends in a text streamed by peer 7, so compact text appends of that
// peer (short header, form 3) resolve against it, or are refused when the
// atom before them is not text. The same bytes read as they arrive, in
// pieces of a size the input picks, must give what the whole-blob decoder
// gives: the same changes, or the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crdt/codec/blob.hpp"
#include "crdt/codec/blob_stream.hpp"
#include "crdt/document.hpp"

using namespace tessarin::crdt;

namespace {

// Mutations of a valid blob reach deeper than random bytes, so the fuzzer
// rewrites the checksum of whatever version-1 blob it makes when the input
// asks for it (version-2 updates carry none).
std::vector<std::uint8_t> with_fixed_checksum(std::span<const std::uint8_t> in);

// Changes compared by their encoding: a NaN is not equal to itself.
std::vector<std::uint8_t> encoded(const codec::DecodedBlob& blob) {
  std::vector<const Change*> changes;
  for (const auto& c : blob.changes) changes.push_back(&c);
  return codec::encode_blob(blob.kind, changes);
}

// Reads `in` through the blob stream in pieces of `piece` bytes, told the
// whole length or not, and aborts unless it agrees with decode_blob.
void check_streamed(std::span<const std::uint8_t> in, std::size_t piece, bool expect) {
  const auto whole = codec::decode_blob(in);
  codec::BlobStream stream;
  if (expect) stream.expect(in.size());
  for (auto rest = in; !rest.empty();) {
    const auto n = std::min(rest.size(), piece);
    stream.feed(rest.first(n));
    rest = rest.subspan(n);
  }
  const auto read = stream.finish();
  if (whole.has_value() != read.has_value()) std::abort();
  if (!whole) {
    if (whole.error().chain_text() != read.error().chain_text()) std::abort();
  } else if (whole->kind != read->kind || encoded(*whole) != encoded(*read)) {
    std::abort();
  }
}

const std::vector<std::uint8_t>& base_history() {
  static const std::vector<std::uint8_t> blob = [] {
    Document doc(7);
    auto text = Document::root("t", ContainerType::text);
    auto queue = Document::root("q", ContainerType::movable_list);
    (void)doc.text_insert(text, 0, "hello world");
    (void)doc.list_insert_many(queue, 0, {Value(1), Value(2), Value(3)});
    doc.commit();
    (void)doc.list_move(queue, 0, 2);
    (void)doc.text_delete(text, 2, 3);
    doc.commit();
    (void)doc.list_set(queue, 1, Value("two"));  // atom 16
    doc.commit();
    (void)doc.text_insert(text, 8, " again");  // atoms 17-22
    doc.commit();
    return doc.export_snapshot();
  }();
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::vector<std::uint8_t> fixed;
  if (size > 0 && (data[size - 1] & 1)) {
    fixed = with_fixed_checksum(in.first(size - 1));
    in = fixed;
  }
  (void)read_blob_meta(in);
  check_streamed(in, size > 1 ? 1 + data[0] % 61 : 1, size % 2 == 0);

  Document fresh(1);
  if (fresh.import(in, "fuzz")) {
    (void)fresh.deep_value();
    (void)fresh.export_snapshot();
    (void)fresh.memory_estimate();
  }

  Document doc(2);
  if (!doc.import(base_history())) std::abort();
  auto before = doc.deep_value();
  auto version = doc.version();
  if (!doc.import(in, "fuzz")) {
    if (doc.deep_value().debug_string() != before.debug_string() || doc.version() != version) std::abort();
  } else {
    // Whatever was accepted exports to a snapshot that reads back to the
    // same value, although it was applied in another order.
    auto again = Document::from_blobs(3, doc.export_snapshot(), {});
    // Compared as text: a NaN is not equal to itself.
    if (!again || (*again)->deep_value().debug_string() != doc.deep_value().debug_string()) std::abort();
  }
  return 0;
}

#include <zlib.h>

namespace {
std::vector<std::uint8_t> with_fixed_checksum(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out(in.begin(), in.end());
  if (out.size() < codec::header_bytes || out[1] != codec::magic1) return out;
  auto crc = static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), out.data() + codec::header_bytes,
                                                static_cast<uInt>(out.size() - codec::header_bytes)));
  for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}
}  // namespace
