#include "doc/registry/snapshot_pieces.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/runtime/parallel.hpp"

namespace tessarin::registry {

namespace {

// Where one row ends and the next begins, as snapshot_text() writes rows.
constexpr std::string_view row_seam = "},{\"kind\":";
constexpr std::string_view rows_key = "\"rows\":[";
constexpr std::string_view rows_end = "],\"pending\":[";
constexpr unsigned max_threads = 8;

// The span of the "rows" array's elements in `text`; none when the text is
// not laid out as the writer lays it out. Before the array only the
// top-level object and the clock object open, and neither the key "rows"
// nor its array may sit inside a string there: a text that does not look
// so is read whole.
std::optional<std::pair<std::size_t, std::size_t>> rows_span(std::string_view text) {
  const auto open = text.find('[');
  if (open == std::string_view::npos || open + 1 < rows_key.size()) return std::nullopt;
  if (text.substr(open + 1 - rows_key.size(), rows_key.size()) != rows_key) return std::nullopt;
  const auto head = text.substr(0, open);
  if (std::count(head.begin(), head.end(), '{') - std::count(head.begin(), head.end(), '}') != 1) return std::nullopt;
  const auto close = text.rfind(rows_end);
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  return std::pair{open + 1, close};
}

}  // namespace

std::optional<PersistedState> read_snapshot_in_pieces(std::string_view text) {
  if (text.size() < 4 * snapshot_piece_bytes) return std::nullopt;
  const auto span = rows_span(text);
  if (!span) return std::nullopt;
  const auto [first, last] = *span;
  const auto rows = text.substr(first, last - first);
  const unsigned threads = rt::parallel_threads(max_threads);
  if (threads < 2) return std::nullopt;
  // Several pieces a thread, taken in turn, so that the threads end together.
  const std::size_t wanted = std::max<std::size_t>(2, rows.size() / snapshot_piece_bytes);

  // Cut at the first row seam after each even share of the bytes.
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t i = 1; i < wanted; ++i) {
    const auto seam = rows.find(row_seam, std::max(from, rows.size() * i / wanted));
    if (seam == std::string_view::npos) break;
    pieces.push_back(rows.substr(from, seam + 1 - from));
    from = seam + 2;
  }
  pieces.push_back(rows.substr(from));

  std::vector<std::optional<std::vector<RegistryRow>>> read(pieces.size());
  rt::for_each_on_threads(pieces.size(), threads, [&](std::size_t w) {
    std::string array;
    array.reserve(pieces[w].size() + 2);
    array.append("[").append(pieces[w]).append("]");
    if (auto piece = json::read<std::vector<RegistryRow>>(array)) read[w] = std::move(*piece);
  });

  std::string rest;
  rest.reserve(text.size() - rows.size());
  rest.append(text.substr(0, first)).append(text.substr(last));
  auto state = json::read<PersistedState>(rest);
  if (!state || !state->rows.empty()) return std::nullopt;
  std::size_t count = 0;
  for (const auto& piece : read) {
    if (!piece) return std::nullopt;
    count += piece->size();
  }
  state->rows.reserve(count);
  for (auto& piece : read)
    std::move(piece->begin(), piece->end(), std::back_inserter(state->rows));
  return std::move(*state);
}

}  // namespace tessarin::registry
