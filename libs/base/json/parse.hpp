// Parsing JSON text into a Value.
//
// Accepts exactly one JSON value surrounded by optional white space: no
// comments, no trailing commas, strings of valid UTF-8, nesting up to 128
// arrays and objects. Numbers keep their kind (see value.hpp); "-0" is the
// float -0.0; a number too large for a double is refused. Pure function, safe
// to call from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace tessarin::json {

// The deepest nesting of arrays and objects that parsing accepts ([[1]] is
// 2 deep), and of the plain lists and maps a CRDT document stores: one limit,
// so that whatever is read here can be stored in a chat and every stored
// document reads back. It is 128 because RPC frames and streamed documents
// may nest that deep; the documents' decoders, which stopped at 64, take
// it too.
inline constexpr std::size_t max_depth = 128;

Result<Value> parse(std::string_view text);

// Whether the text's UTF-8 is still to be checked. A WebSocket text message
// was checked by the socket as it came in: parsing it checks the JSON only.
enum class Utf8 { unchecked, checked };
Result<Value> parse(std::string_view text, Utf8 text_utf8);

// Parses one JSON text that arrives in pieces (a response body, say) with
// the rules of `parse`, holding the values built so far but never the whole
// text. Errors name the line and column in the whole text. Not thread-safe;
// it may move between threads between calls.
class ChunkedParser {
public:
  ChunkedParser();
  ~ChunkedParser();
  ChunkedParser(ChunkedParser&&) noexcept;
  ChunkedParser& operator=(ChunkedParser&&) noexcept;

  // Parses the next piece. After an error every later call fails with it.
  Result<void> feed(std::string_view chunk);
  // Ends the text: fails when it stopped inside a value (or held none).
  Result<Value> finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarin::json
