#include "engine/search/content_search.hpp"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <re2/re2.h>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "base/fs/descriptors.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/search/literal_finder.hpp"
#include "engine/search/parallel.hpp"
#include "engine/search/required_literals.hpp"

namespace tessarin::engine::search {

namespace {

constexpr std::size_t files_per_chunk = 32;
constexpr std::size_t preview_cap = 2048;
constexpr std::size_t preview_lead = 256;

// Finds matches of the query: a fast literal search for case-sensitive
// literal text, RE2 otherwise. For RE2, `candidates` are the literals one of
// which every match holds; lines holding none are never given to RE2.
class Matcher {
public:
  static Result<Matcher> compile(std::string_view query) {
    Matcher m;
    bool upper = std::any_of(query.begin(), query.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_case_sensitive(upper);
    opts.set_max_mem(64 << 20);
    std::string pattern = "(?m)" + std::string(query);
    m.re_ = std::make_shared<RE2>(pattern, opts);
    bool literal = !m.re_->ok();
    if (literal) {
      opts.set_literal(true);
      pattern = std::string(query);
      m.re_ = std::make_shared<RE2>(pattern, opts);
      if (!m.re_->ok()) return fail("content search query does not compile: " + m.re_->error());
    } else {
      literal = std::none_of(query.begin(), query.end(),
                             [](char c) { return std::strchr("\\^$.|?*+()[]{}", c) != nullptr; });
    }
    if (literal && upper) {
      m.literal_.emplace(query, false);
    } else {
      for (const auto& l : required_literals(pattern, opts)) m.candidates_.emplace_back(l, true);
    }
    return m;
  }

  // The first match in text[from, end) ([start, stop) of `text`), or nothing.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    if (literal_) {
      std::size_t at = literal_->find(text, from);
      if (at == std::string_view::npos) return std::nullopt;
      return std::pair{at, at + literal_->size()};
    }
    re2::StringPiece m;
    if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, &m, 1))
      return std::nullopt;
    auto at = static_cast<std::size_t>(m.data() - text.data());
    return std::pair{at, at + m.size()};
  }

  const std::vector<LiteralFinder>& candidates() const { return candidates_; }

private:
  std::shared_ptr<RE2> re_;
  std::optional<LiteralFinder> literal_;
  std::vector<LiteralFinder> candidates_;
};

// Where the next line that may hold a match starts to be worth a look: the
// nearest occurrence of any candidate literal at or after `from`. Each
// literal's next occurrence is kept until the search passes it.
class CandidateScan {
public:
  CandidateScan(const std::vector<LiteralFinder>& literals, std::string_view text) : literals_(literals), text_(text) {
    next_.reserve(literals.size());
    for (const auto& l : literals) next_.push_back(l.find(text, 0));
  }

  std::size_t next(std::size_t from) {
    std::size_t best = std::string_view::npos;
    for (std::size_t i = 0; i < literals_.size(); ++i) {
      if (next_[i] != std::string_view::npos && next_[i] < from) next_[i] = literals_[i].find(text_, from);
      best = std::min(best, next_[i]);
    }
    return best;
  }

private:
  const std::vector<LiteralFinder>& literals_;
  std::string_view text_;
  std::vector<std::size_t> next_;
};

// The newlines in `s`, 16 bytes at a time: each lane counts up to 255
// blocks before the lanes are summed (std::count widens every byte).
std::size_t count_newlines(std::string_view s) {
  std::size_t n = 0, i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (s.size() - i >= 16) {
    const std::size_t blocks = std::min<std::size_t>((s.size() - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t b = 0; b < blocks; ++b, i += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), nl));
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < s.size(); ++i) n += s[i] == '\n' ? 1 : 0;
  return n;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// The matched line as the reply shows it: leading white space off, a
// trailing CR off, cut around the first match when very long, invalid UTF-8
// repaired, and the ranges moved to match.
void make_preview(std::string_view line, std::vector<std::array<std::uint32_t, 2>>& ranges, ContentMatch& out) {
  std::size_t cut = 0;
  while (cut < line.size() && is_blank(line[cut])) ++cut;
  std::size_t end = line.size();
  if (end > cut && line[end - 1] == '\r') --end;
  if (end - cut > preview_cap) {
    std::size_t first = ranges.empty() ? cut : ranges.front()[0];
    if (first > cut + preview_lead) cut = text::next_char_boundary(line, first - preview_lead);
    end = std::max(cut, text::previous_char_boundary(line, std::min(end, cut + preview_cap)));
  }
  std::string_view kept = line.substr(cut, end - cut);
  auto clamp = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{v} - std::int64_t(cut), 0,
                                                               static_cast<std::int64_t>(kept.size())));
  };
  for (auto& r : ranges) r = {clamp(r[0]), clamp(r[1])};
  std::erase_if(ranges, [](const auto& r) { return r[0] >= r[1]; });
  if (text::is_valid_utf8(kept)) {
    out.preview = std::string(kept);
  } else {
    // Each invalid run becomes U+FFFD (3 bytes); offsets move with it.
    std::vector<std::uint32_t> moved(kept.size() + 1);
    std::string repaired;
    for (std::size_t i = 0; i < kept.size();) {
      auto cp = text::code_point_at(kept, i);
      for (std::size_t k = 0; k < cp.size; ++k) moved[i + k] = static_cast<std::uint32_t>(repaired.size());
      if (cp.value == text::replacement_character && kept.substr(i, 3) != "\xEF\xBF\xBD") repaired += "\xEF\xBF\xBD";
      else repaired.append(kept.substr(i, cp.size));
      i += cp.size;
    }
    moved[kept.size()] = static_cast<std::uint32_t>(repaired.size());
    for (auto& r : ranges) r = {moved[r[0]], moved[r[1]]};
    out.preview = std::move(repaired);
  }
  out.ranges = std::move(ranges);
}

// Matches of one file's bytes, at most `per_file` lines; nothing when the
// bytes hold a NUL (binary), which is looked for only once a line may match.
// Every reported line matches on its own, so a line holding no candidate
// literal is skipped unseen by RE2.
void search_bytes(const Matcher& matcher, std::string_view buf, std::size_t per_file, std::string_view path,
                  std::vector<ContentMatch>& out) {
  const bool scan = !matcher.candidates().empty();
  std::optional<CandidateScan> candidates;
  if (scan) candidates.emplace(matcher.candidates(), buf);
  bool looked_for_nul = false;
  std::size_t pos = 0;
  std::size_t counted = 0;
  std::uint32_t line_no = 1;
  std::size_t found = 0;
  while (pos < buf.size() && found < per_file) {
    std::size_t at;
    if (scan) {
      at = candidates->next(pos);
      if (at == std::string_view::npos) break;
    } else {
      auto hit = matcher.find(buf, pos);
      if (!hit) break;
      at = hit->first;
    }
    if (!looked_for_nul) {
      if (std::memchr(buf.data(), 0, buf.size()) != nullptr) break;
      looked_for_nul = true;
    }
    const void* prev_nl = at > pos ? ::memrchr(buf.data() + pos, '\n', at - pos) : nullptr;
    std::size_t ls = prev_nl ? static_cast<std::size_t>(static_cast<const char*>(prev_nl) - buf.data()) + 1 : pos;
    const void* nl = std::memchr(buf.data() + at, '\n', buf.size() - at);
    std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) : buf.size();
    std::string_view line = buf.substr(ls, le - ls);
    std::vector<std::array<std::uint32_t, 2>> ranges;
    bool matched = false;
    for (std::size_t p = 0; p <= line.size();) {
      auto m = matcher.find(line, p);
      if (!m) break;
      matched = true;
      if (m->second > m->first) ranges.push_back({static_cast<std::uint32_t>(m->first), static_cast<std::uint32_t>(m->second)});
      p = m->second > m->first ? m->second : m->first + 1;
    }
    if (matched) {
      line_no += static_cast<std::uint32_t>(count_newlines(buf.substr(counted, ls - counted)));
      counted = ls;
      ContentMatch cm;
      cm.path = std::string(path);
      cm.line = line_no;
      cm.column = static_cast<std::uint32_t>((ranges.empty() ? 0 : ranges.front()[0]) + 1);
      make_preview(line, ranges, cm);
      out.push_back(std::move(cm));
      ++found;
    }
    pos = le + 1;
  }
}

}  // namespace

Result<ContentResult> search_content(const std::string& root, const PathTable& table, std::string_view query,
                                     const ContentOptions& options) {
  auto matcher = Matcher::compile(query);
  if (!matcher) return fail(matcher.error());
  ContentResult result;
  if (options.limit == 0 || options.per_file == 0) return result;
  auto root_fd = fs::open_folder(root, fs::FolderAccess::resolve_only);
  if (!root_fd) return fail("Invalid path " + root);

  std::vector<std::uint32_t> files;
  const auto& rows = table.rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].live && rows[i].kind == EntryKind::File) files.push_back(static_cast<std::uint32_t>(i));
  std::size_t chunks = (files.size() + files_per_chunk - 1) / files_per_chunk;

  const rt::Clock& clock = options.clock;
  auto deadline = clock.now() + options.budget;
  std::vector<std::vector<ContentMatch>> found(chunks);
  std::vector<char> done(chunks, 0);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop_at{chunks};  // chunks from here on are not needed
  std::atomic<bool> out_of_time{false};
  std::atomic<bool> cancelled{false};
  std::mutex progress_mu;
  std::size_t prefix = 0, prefix_matches = 0;

  auto worker = [&](unsigned) {
    // Grown as needed and never cleared: only the bytes read are looked at.
    std::unique_ptr<char[]> buf;
    std::size_t buf_size = 0;
    while (true) {
      std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= stop_at.load(std::memory_order_relaxed) || out_of_time.load(std::memory_order_relaxed) ||
          cancelled.load(std::memory_order_relaxed))
        return;
      std::vector<ContentMatch> got;
      std::size_t end = std::min(files.size(), (c + 1) * files_per_chunk);
      for (std::size_t f = c * files_per_chunk; f < end; ++f) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
          cancelled.store(true);
          return;
        }
        if (clock.now() >= deadline) {
          out_of_time.store(true);
          return;
        }
        const auto& row = rows[files[f]];
        auto path = table.path(row);
        // A link or a fifo swapped in since the index saw the tree leads nowhere.
        auto opened = fs::open_regular_beneath(root_fd->get(), path);
        if (!opened) continue;
        const auto file_size = static_cast<std::uint64_t>(opened->meta.st_size);
        if (file_size == 0 || file_size > options.max_file_bytes) continue;
        const fs::UniqueFd fd = std::move(opened->fd);
        auto size = static_cast<std::size_t>(file_size);
        if (size > buf_size) {
          buf_size = std::max(size, buf_size * 2);
          buf.reset(new char[buf_size]);
        }
        std::size_t have = 0;
        while (have < size) {
          ssize_t n = ::read(fd.get(), buf.get() + have, size - have);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          have += static_cast<std::size_t>(n);
        }
        std::string_view bytes(buf.get(), have);
        search_bytes(*matcher, bytes, options.per_file, path, got);
      }
      std::lock_guard lock(progress_mu);
      found[c] = std::move(got);
      done[c] = 1;
      while (prefix < chunks && done[prefix]) prefix_matches += found[prefix++].size();
      if (prefix_matches >= options.limit && prefix < stop_at.load()) stop_at.store(prefix);
    }
  };
  unsigned threads = options.threads != 0 ? options.threads : search_threads();
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(chunks, 1)));
  // Each worker opens and closes in a table of descriptors of its own, on a
  // thread of its own: the caller's thread, which goes on after the search,
  // only waits.
  run_on_threads(threads + 1, [&](unsigned w) {
    if (w == 0) return;
    fs::own_descriptor_table(root_fd->get());
    worker(w);
  });

  std::size_t total = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    if (!done[c]) continue;
    for (auto& m : found[c]) {
      ++total;
      if (result.matches.size() < options.limit) result.matches.push_back(std::move(m));
    }
  }
  result.cancelled = cancelled.load();
  result.truncated = total > options.limit || stop_at.load() < chunks || out_of_time.load() || result.cancelled;
  return result;
}

}  // namespace tessarin::engine::search
