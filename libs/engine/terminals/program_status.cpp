/*
 * Finds status reports that terminal programs embed in their output and keeps the latest one per
 * id. The scanner feeds output byte by byte through a small escape-sequence state machine; a
 * finished OSC body goes to osc_end, which counts a query, drops reports at a prompt mark, or has
 * detect_program_status parse a report that is then stored or cleared. State and reports live in
 * the scanner between batches, so output must be fed in order. ReplyWindow separately limits how
 * often a reply is allowed.
 */
#include "engine/terminals/program_status.hpp"

#include <algorithm>
#include <limits>

#include "base/bytes/base64.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::terminals {

namespace {

constexpr unsigned char esc = 0x1b;
constexpr unsigned char bel = 0x07;
// CAN and SUB cancel a sequence in progress, so an OSC body gathered so far is never acted on.
constexpr unsigned char can = 0x18;
constexpr unsigned char sub = 0x1a;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-'; }
// Covers the whole base64 alphabet with its padding, so encoded msg and title values pass this
// check before they are decoded.
bool is_value_char(char c) { return is_name_char(c) || c == ',' || c == '/' || c == '='; }

bool is_name(std::string_view text, std::size_t longest) {
  return !text.empty() && text.size() <= longest && std::ranges::all_of(text, is_name_char);
}

bool is_bidi_format(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A base64 text field: padded, else unpadded; printable UTF-8 without the
// bidirectional formatting characters (removed, so a title cannot reorder
// what the window shows around it).
std::optional<std::string> decode_text_field(std::string_view value, std::size_t encoded_limit,
                                             std::size_t decoded_limit) {
  if (value.size() > encoded_limit) return std::nullopt;
  auto bytes = bytes::base64_decode_canonical(value);
  if (!bytes) bytes = bytes::base64_decode_unpadded(value);
  if (!bytes || bytes->size() > decoded_limit || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string out;
  for (std::size_t pos = 0; pos < bytes->size();) {
    auto cp = text::code_point_at(*bytes, pos);
    // One control character, a newline or tab included, rejects the whole field, whereas
    // bidirectional marks are just left out.
    if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) return std::nullopt;
    if (!is_bidi_format(cp.value)) out.append(*bytes, pos, cp.size);
    pos += cp.size;
  }
  return out;
}

// Checks sizes only: at most 8 segments of at most 32 bytes, 128 in total. Empty segments pass
// here, so "a//b" is refused only later by id_segments_ok, which looks at the id that was finally
// recorded.
bool id_shape_ok(std::string_view id) {
  if (id.size() > 128) return false;
  std::size_t segments = 0;
  for (std::size_t start = 0;;) {
    auto end = id.find('/', start);
    auto segment = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (++segments > 8 || segment.size() > 32) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool id_segments_ok(std::string_view id) {
  for (std::size_t start = 0;;) {
    auto end = id.find('/', start);
    auto segment = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_name(segment, 32)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<ProgramState> state_word(std::string_view word) {
  if (word == "idle") return ProgramState::Idle;
  if (word == "working") return ProgramState::Working;
  if (word == "done") return ProgramState::Done;
  if (word == "blocked") return ProgramState::Blocked;
  if (word == "error") return ProgramState::Error;
  return std::nullopt;
}

std::optional<ProgramWaitKind> kind_word(std::string_view word) {
  if (word == "permission") return ProgramWaitKind::Permission;
  if (word == "question") return ProgramWaitKind::Question;
  if (word == "auth") return ProgramWaitKind::Auth;
  return std::nullopt;
}

std::optional<std::uint8_t> progress_value(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping at the first value above 100 also keeps a long run of digits from overflowing;
    // "007" still gives 7.
    if (value > 100) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

// A lower rank comes first: Blocked is 0, Idle is 4.
int state_rank(ProgramState state) {
  switch (state) {
    case ProgramState::Blocked: return 0;
    case ProgramState::Working: return 1;
    case ProgramState::Error: return 2;
    case ProgramState::Done: return 3;
    case ProgramState::Idle: return 4;
  }
  return 4;
}

// Parses colon-separated key=value pairs, so "id=a/b:state=working:progress=40" gives a Working
// report for a/b at 40. A missing or unknown state yields nothing. An absent id becomes the empty
// id, which is a valid key of its own, but an explicit "id=" is refused.
std::optional<StatusPayload> detect_program_status(std::string_view payload) {
  if (!text::is_valid_utf8(payload)) return std::nullopt;
  std::map<std::string, std::string, std::less<>> pairs;
  std::optional<std::string> message;
  std::optional<std::string> title;
  for (std::size_t start = 0; start <= payload.size();) {
    auto end = payload.find(':', start);
    auto piece = payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Going one past the end finishes the loop, since a start equal to the size still means one
    // last empty piece.
    start = end == std::string_view::npos ? payload.size() + 1 : end + 1;
    // Splitting at the first equals sign leaves base64 padding inside the value.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = text::trim(piece.substr(0, eq));
    auto value = text::trim(piece.substr(eq + 1));
    // Broken size limits reject the whole payload and are tested before the character checks
    // below, which merely skip the pair. An oversized msg therefore rejects the report even if its
    // characters are bad too.
    if (key.size() > 16) return std::nullopt;
    if (key.empty()) continue;
    if ((key == "msg" && value.size() > 2732) || (key == "app" && value.size() > 32) ||
        (key == "title" && value.size() > 256) || (key == "id" && !id_shape_ok(value)))
      return std::nullopt;
    if (!std::ranges::all_of(key, [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    if (!std::ranges::all_of(value, is_value_char)) continue;
    if (key == "msg") {
      // The limits match: 2048 bytes take 683 groups of three, which encode to 2732 characters;
      // for the title, 192 bytes encode to 256.
      message = decode_text_field(value, 2732, 2048);
      if (!message) return std::nullopt;
    } else if (key == "title") {
      title = decode_text_field(value, 256, 192);
      if (!title) return std::nullopt;
    }
    // A repeated key overwrites the earlier one, so the last accepted value counts.
    pairs.insert_or_assign(std::string(key), std::string(value));
  }
  auto recorded = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };

  std::string id;
  if (auto given = recorded("id")) {
    if (!id_segments_ok(*given)) return std::nullopt;
    id = std::string(*given);
  }
  auto state_text = recorded("state");
  if (!state_text) return std::nullopt;
  if (*state_text == "clear") return ClearReport{std::move(id)};
  auto state = state_word(*state_text);
  if (!state) return std::nullopt;

  ProgramStatus report;
  report.id = std::move(id);
  report.state = *state;
  // Details that do not fit the state are ignored, and an unknown kind or a progress out of range
  // leaves its field unset without losing the report.
  if (*state == ProgramState::Blocked)
    if (auto kind = recorded("kind")) report.kind = kind_word(*kind);
  if (*state == ProgramState::Working || *state == ProgramState::Blocked)
    if (auto progress = recorded("progress")) report.progress = progress_value(*progress);
  if (auto app = recorded("app"); app && is_name(*app, 32)) report.app = std::string(*app);
  report.title = std::move(title);
  report.message = std::move(message);
  return report;
}

// The parser state is not reset between batches, so a sequence split across two of them is still
// recognised.
ScanOutcome ProgramStatusScanner::scan(std::string_view batch, UtcTime now) {
  ScanOutcome out;
  for (char c : batch) step(static_cast<unsigned char>(c), out, now);
  return out;
}

// Also reached from inside an OSC when ESC is not followed by a backslash: the unfinished body is
// then abandoned and the byte starts a new sequence.
void ProgramStatusScanner::after_escape(unsigned char byte, ScanOutcome& out) {
  if (byte == esc) {
    state_ = State::escape;
  } else if (byte == ']') {
    osc_.clear();
    overflow_ = false;
    state_ = State::osc;
  } else if (byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
    // These open DCS, SOS, PM and APC strings, whose contents are skipped so that text resembling
    // a report inside them is not taken for one.
    state_ = State::string;
  } else if (byte == 'c') {
    // ESC c is the full terminal reset, which forgets every report.
    if (!reports_.empty()) out.changed = true;
    reports_.clear();
    state_ = State::ground;
  } else if (byte >= 32 && byte <= 47) {
    // Waiting for the final byte keeps the c in a sequence such as ESC ( c from being read as a
    // reset.
    state_ = State::intermediate;
  } else {
    state_ = State::ground;
  }
}

void ProgramStatusScanner::step(unsigned char byte, ScanOutcome& out, UtcTime now) {
  switch (state_) {
    case State::ground:
      if (byte == esc) state_ = State::escape;
      break;
    case State::escape:
      after_escape(byte, out);
      break;
    case State::intermediate:
      if (byte == esc) state_ = State::escape;
      else if (byte < 32 || byte > 47) state_ = State::ground;
      break;
    case State::osc:
      if (byte == bel) {
        osc_end(3, out, now);
      } else if (byte == can || byte == sub) {
        state_ = State::ground;
      } else if (byte == esc) {
        state_ = State::osc_escape;
      } else if (osc_.size() < osc_limit) {
        osc_.push_back(static_cast<char>(byte));
      } else {
        // The rest is still consumed up to the terminator, but osc_end will discard the sequence.
        overflow_ = true;
      }
      break;
    case State::osc_escape:
      if (byte == '\\') osc_end(4, out, now);
      else after_escape(byte, out);
      break;
    // BEL does not end these strings; only ESC backslash, CAN or SUB does.
    case State::string:
      if (byte == can || byte == sub) state_ = State::ground;
      else if (byte == esc) state_ = State::string_escape;
      break;
    case State::string_escape:
      if (byte == can || byte == sub || byte == '\\') state_ = State::ground;
      else if (byte != esc) state_ = State::string;
      break;
  }
}

// The terminator argument counts the bytes framing the body: ESC ] plus BEL makes 3, ESC ] plus
// ESC backslash makes 4. The limit thus applies to the whole sequence.
void ProgramStatusScanner::osc_end(std::size_t terminator, ScanOutcome& out, UtcTime now) {
  state_ = State::ground;
  if (overflow_ || osc_.size() + terminator > osc_limit) return;
  std::string_view body = osc_;
  // Must come before the general 7501 prefix, which would match the query too and drop it as a
  // payload without a state.
  if (body == "7501;?") {
    ++out.queries;
  } else if (body == "133;A" || body.starts_with("133;A;")) {
    if (drop_unfinished()) out.changed = true;
  } else if (body.starts_with("7501;")) {
    auto payload = detect_program_status(body.substr(5));
    if (!payload) return;
    if (auto* report = std::get_if<ProgramStatus>(&*payload)) {
      if (store(std::move(*report), now)) out.changed = true;
    } else if (reports_.erase(std::get<ClearReport>(*payload).id) > 0) {
      out.changed = true;
    }
  }
}

// Returns whether the visible content changed. An identical repeat refreshes only the recency,
// which protects it from eviction, and keeps the old updated_at.
bool ProgramStatusScanner::store(ProgramStatus report, UtcTime now) {
  if (recency_ < std::numeric_limits<std::uint64_t>::max()) ++recency_;
  if (auto it = reports_.find(report.id); it != reports_.end()) {
    it->second.recency = recency_;
    if (it->second.report == report) return false;
    it->second.report = std::move(report);
    it->second.updated_at = now;
    return true;
  }
  // Only a new id can evict, and the entry reported longest ago goes, whatever its state.
  if (reports_.size() >= report_limit) {
    auto oldest = std::ranges::min_element(reports_, {}, [](const auto& entry) { return entry.second.recency; });
    reports_.erase(oldest);
  }
  // The key needs its own copy because the report, id included, is moved into the value in the
  // same call.
  auto id = report.id;
  reports_.emplace(std::move(id), StoredReport{std::move(report), now, recency_});
  return true;
}

bool ProgramStatusScanner::drop_unfinished() {
  return std::erase_if(reports_, [](const auto& entry) {
           auto s = entry.second.report.state;
           return s == ProgramState::Idle || s == ProgramState::Working || s == ProgramState::Blocked;
         }) > 0;
}

// A window starts with the first reply allowed after the previous one has run out. A refused call
// changes nothing, so repeated queries cannot prolong the refusal.
bool ReplyWindow::allow(rt::Instant now) {
  if (now - start_ >= reply_window) {
    start_ = now;
    count_ = 0;
  } else if (count_ >= replies_per_window) {
    return false;
  }
  ++count_;
  return true;
}

}  // namespace tessarin::engine::terminals
