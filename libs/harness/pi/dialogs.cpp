/*
 * Puts Pi's dialog requests to the user and writes the answers back. handle_ui_request builds one
 * question, records the request id in the pending list and spawns dialog_task, which waits for the
 * answer or the limit, turns it into a reply member and writes it if the id is still listed.
 * cancel_all empties the same list, so the two paths compete for each id under the mutex. Requests
 * that cannot be asked are answered directly and do not enter the list.
 */
#include "harness/pi/dialogs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/json/members.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::harness::pi {

namespace {

bool is_dialog_method(std::string_view method) {
  return method == "select" || method == "confirm" || method == "input" || method == "editor";
}

json::Value reply(json::Value id, json::Member answer) {
  json::Object out;
  out.entries.reserve(3);
  out.entries.push_back({"type", "extension_ui_response"});
  out.entries.push_back({"id", std::move(id)});
  out.entries.push_back(std::move(answer));
  return out;
}

json::Member cancelled() { return {"cancelled", true}; }

struct DialogWait {
  std::string question_id;
  std::string method;
  std::vector<std::string> options;
  json::Value request_id;
  std::shared_ptr<PendingDialogs> pending;
  PiWriter writer;
  AnswerReceiver answers;
  std::optional<rt::Duration> limit;
  const rt::Clock* clock;
};

// Wraps recv in a coroutine that with_timeout can run. It holds a reference, so the receiver has
// to outlive the wait; here it lives in the frame of dialog_task.
rt::Awaitable<std::optional<std::vector<doc::UserInputAnswer>>> await_answers(AnswerReceiver& answers) {
  co_return co_await answers.recv();
}

rt::Awaitable<void> dialog_task(DialogWait w) {
  std::optional<std::vector<doc::UserInputAnswer>> answers;
  if (w.limit) {
    auto waited = co_await rt::with_timeout(*w.clock, *w.limit, await_answers(w.answers));
    if (waited) answers = std::move(*waited);
  } else {
    answers = co_await w.answers.recv();
  }
  std::optional<std::string> label;
  // A timeout leaves answers empty, as does a receive that yields nothing; both give no label and
  // so a cancelled reply.
  if (answers) {
    for (const auto& a : *answers) {
      if (a.question_id != w.question_id) continue;
      if (!a.labels.empty()) label = a.labels.front();
      break;
    }
  }
  // request_id is copied, not moved, because the search below still compares against it.
  auto line = reply(w.request_id, dialog_answer(w.method, w.options, label));
  std::lock_guard lock(w.pending->mutex);
  auto& ids = w.pending->ids;
  // If the id is gone, cancel_all has already answered it, and the line built above is dropped.
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    if (*it != w.request_id) continue;
    ids.erase(it);
    // A closed input means Pi is gone; nobody is left to answer.
    (void)w.writer.enqueue(std::move(line));
    break;
  }
}

}  // namespace

json::Member dialog_answer(std::string_view method, const std::vector<std::string>& options,
                           const std::optional<std::string>& label) {
  if (!label) return cancelled();
  if (method == "confirm") {
    if (*label == "Yes") return {"confirmed", true};
    if (*label == "No") return {"confirmed", false};
    return cancelled();
  }
  // A label outside the offered options cancels a select; input and editor pass free text through,
  // even when it is empty.
  if (method == "select" && std::find(options.begin(), options.end(), *label) == options.end()) return cancelled();
  return {"value", *label};
}

// Reads milliseconds: 1500 becomes 1.5e9 ns, or 1.5 s. Absent, non-numeric, NaN and zero mean no
// limit. A negative value also returns nullopt but sets refuse_at_once, so the caller has to test
// the flag before using the result.
std::optional<rt::Duration> dialog_time_limit(const json::Value* timeout, bool& refuse_at_once) {
  refuse_at_once = false;
  if (!timeout || !timeout->is_number()) return std::nullopt;
  const double ms = timeout->to_double();
  if (std::isnan(ms) || ms == 0) return std::nullopt;
  if (ms < 0) {
    refuse_at_once = true;
    return std::nullopt;
  }
  const double ns = ms * 1e6;
  // Too long for a duration: as good as none.
  if (ns >= static_cast<double>(std::numeric_limits<std::chrono::nanoseconds::rep>::max())) return std::nullopt;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

PiDialogs::~PiDialogs() {
  for (auto& t : tasks_) t.abort();
}

std::size_t PiDialogs::open_count() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->ids.size();
}

void PiDialogs::handle_ui_request(const PiWriter& writer, const json::Value& request) {
  const std::string method = json::string_member_or_empty(request, "method");
  if (!is_dialog_method(method)) return;
  std::erase_if(tasks_, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
  const json::Value* id_member = request.find("id");
  json::Value id = id_member ? *id_member : json::Value();
  if (!sink_) {
    (void)writer.enqueue(reply(std::move(id), cancelled()));
    return;
  }
  std::vector<std::string> options;
  if (method == "confirm") {
    // dialog_answer tests for exactly these two labels; changing one here turns that choice into a
    // cancel.
    options = {"Yes", "No"};
  } else if (const auto* given = request.find("options"); given && given->is_array()) {
    for (const auto& o : given->as_array())
      if (o.is_string()) options.push_back(o.as_string());
  }
  std::string question = json::string_member_or_empty(request, "title");
  if (const std::string message = json::string_member_or_empty(request, "message"); !message.empty()) question += "\n" + message;
  std::optional<std::string> prefill;
  if (const auto* p = request.find("prefill"); p && p->is_string()) prefill = p->as_string();
  bool refuse = false;
  auto limit = dialog_time_limit(request.find("timeout"), refuse);
  if (refuse) {
    (void)writer.enqueue(reply(std::move(id), cancelled()));
    return;
  }
  doc::UserInputQuestion q{
      .id = new_uuid_string(),
      .header = "Pi",
      .question = std::move(question),
      .options = options,
      .multi_select = false,
      .prefill = std::move(prefill),
      .multiline = method == "editor",
      .option_details = {},
  };
  // Saved before q is moved into the sink; dialog_task picks its answer by this id.
  std::string question_id = q.id;
  // A yes/no confirmation is how the agent's extensions ask leave to act.
  auto answers = method == "confirm" ? sink_->request_approval({std::move(q)}) : sink_->request({std::move(q)});
  {
    // The id must be listed before the task starts, since a task that finds no id sends nothing.
    std::lock_guard lock(pending_->mutex);
    pending_->ids.push_back(id);
  }
  DialogWait wait{std::move(question_id), method,   std::move(options), std::move(id), pending_,
                  writer,                 std::move(answers), limit,          clock_};
  tasks_.push_back(rt::spawn(ex_, dialog_task(std::move(wait))));
}

void PiDialogs::cancel_all(const PiWriter& writer) {
  for (auto& t : tasks_) t.abort();
  std::lock_guard lock(pending_->mutex);
  for (auto& id : pending_->ids) (void)writer.enqueue(reply(std::move(id), cancelled()));
  pending_->ids.clear();
}

}  // namespace tessarin::harness::pi
