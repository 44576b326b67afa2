/*
 * Ranks waiting chats for admission and picks which running chat gives way, working only from the
 * records passed in and keeping nothing between calls. One function orders the candidates, another
 * picks the one a preemption serves, and the last picks the chat to tear down, with the
 * beneficiary's state handed over in its input. Returned indices are positions in the vector given
 * to that call, so reordering it afterwards makes them name other chats.
 */
#include "engine/chat_rooms/admission_order.hpp"

#include <algorithm>
#include <tuple>

#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::chat_rooms {

namespace {

// A request counts only while the chat is open and unserved: focus_seq 7 with focus_served 5 gives
// 7, with focus_served 7 gives 0, which ranks below every pending request.
std::uint64_t pending_focus(const Candidate& c) {
  return c.open && c.focus_seq > c.focus_served ? c.focus_seq : 0;
}

}  // namespace

OlderChatPlace older_chat_place(const dochost::ChatRowView* row, std::string_view device_id) {
  if (!row || !row->device_id || *row->device_id == device_id) return OlderChatPlace::Here;
  return row->room_gen.value_or(1) >= 2 ? OlderChatPlace::Chat2 : OlderChatPlace::Elsewhere;
}

void sort_candidates(std::vector<Candidate>& candidates, std::uint64_t attempt, const std::string* preferred) {
  const bool background_turn = attempt % 4 == 0;
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    // Tested before the turn, so the preferred chat leads even on a background turn.
    const bool pa = preferred && a.chat_id == *preferred;
    const bool pb = preferred && b.chat_id == *preferred;
    if (pa != pb) return pa;
    if (background_turn) {
      if (a.watched != b.watched) return !a.watched;
    } else {
      if (a.watched != b.watched) return a.watched;
      if (pending_focus(a) != pending_focus(b)) return pending_focus(a) > pending_focus(b);
    }
    if (a.admitted_at_ms != b.admitted_at_ms) return a.admitted_at_ms < b.admitted_at_ms;
    return a.chat_id < b.chat_id;
  });
}

std::optional<Beneficiary> choose_beneficiary(const std::vector<Candidate>& candidates, std::uint64_t attempt,
                                              std::int64_t now_ms, std::int64_t blocked_since_ms) {
  std::optional<std::size_t> focused;
  std::optional<std::size_t> starving;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.open && c.focus_served < c.focus_seq) {
      if (!focused) focused = i;
      else {
        const auto& f = candidates[*focused];
        if (std::tie(c.focus_seq, c.chat_id) > std::tie(f.focus_seq, f.chat_id)) focused = i;
      }
    }
    // Zero from both stamps means no known wait, and such a chat is not counted as starving.
    const std::int64_t since = c.open && c.waiting_since_ms != 0 ? c.waiting_since_ms : blocked_since_ms;
    if (since != 0 && now_ms - since >= starving_after_ms) {
      const std::int64_t at = c.open ? c.admitted_at_ms : 0;
      if (!starving) starving = i;
      else {
        const auto& s = candidates[*starving];
        const std::int64_t s_at = s.open ? s.admitted_at_ms : 0;
        if (std::tie(at, c.chat_id) < std::tie(s_at, s.chat_id)) starving = i;
      }
    }
  }
  // When both exist, attempts 4 to 6 serve the focused chat and attempt 7 (7 % 4 == 3) the
  // starving one.
  if (focused && !(starving && attempt % 4 == 3)) return Beneficiary{*focused, false};
  if (starving) return Beneficiary{*starving, true};
  return std::nullopt;
}

std::optional<std::size_t> choose_victim(const PreemptionInput& in) {
  std::vector<std::size_t> qualified;
  for (std::size_t i = 0; i < in.running.size(); ++i) {
    const auto& r = in.running[i];
    if (r.protected_until_ms > in.now_ms) continue;
    if (!r.caught_up && !in.at_capacity) continue;
    const std::int64_t age = in.now_ms - r.admitted_at_ms;
    // At an age of 40,000 ms a caught-up chat is stale, while one still catching up is not until
    // 300,000 ms.
    const bool stale = age >= stale_after_ms || (r.caught_up && age >= stale_caught_up_after_ms);
    bool ok = false;
    if (!r.watched) {
      ok = stale || (r.caught_up && !r.has_outbox);
    } else if (in.at_capacity && !in.beneficiary_starving) {
      ok = in.focused_candidate_seq && r.focus_seq < *in.focused_candidate_seq;
    } else {
      // The watched chat focused last is spared, unless it is the only active one.
      ok = stale && (r.focus_seq != in.most_recent_focus || in.active == 1);
    }
    if (ok) qualified.push_back(i);
  }
  if (qualified.empty()) return std::nullopt;
  return *std::min_element(qualified.begin(), qualified.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = in.running[a];
    const auto& y = in.running[b];
    // False sorts before true, so unwatched chats go first, then those without a queue subscriber,
    // then the least recently focused.
    return std::tie(x.watched, x.third_channel, x.focus_seq, x.admitted_at_ms, x.chat_id) <
           std::tie(y.watched, y.third_channel, y.focus_seq, y.admitted_at_ms, y.chat_id);
  });
}

}  // namespace tessarin::engine::chat_rooms
