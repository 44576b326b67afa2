// Pi's extension dialogs: an "extension_ui_request" of method "select",
// "confirm", "input" or "editor" becomes one question to the user, whose
// answer (or its time limit, or a cancel-all) is written back to Pi as
// exactly one "extension_ui_response" line. The frame loop never waits for
// the user: each question waits in a task of its own.
//
// `PiDialogs` belongs to the owner of one Pi process (a session task or a
// catalog task). Its dialog tasks share only the list of unanswered request
// ids, behind one mutex; whoever takes an id out of that list writes its
// reply, under the same lock, so no request is answered twice.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "harness/adapter/session.hpp"
#include "harness/pi/rpc.hpp"

namespace tessarin::harness::pi {

// The ids of the requests put to the user and not yet answered, in arrival
// order.
struct PendingDialogs {
  std::mutex mutex;
  std::vector<json::Value> ids;
};

class PiDialogs {
public:
  // Without a sink every dialog is answered "cancelled" at once.
  PiDialogs(rt::Executor ex, const rt::Clock& clock, std::shared_ptr<UserInputRequester> sink = nullptr)
      : ex_(std::move(ex)), clock_(&clock), sink_(std::move(sink)) {}
  PiDialogs(PiDialogs&&) noexcept = default;
  PiDialogs& operator=(PiDialogs&&) noexcept = default;
  PiDialogs(const PiDialogs&) = delete;
  PiDialogs& operator=(const PiDialogs&) = delete;
  // Abandons open dialogs without replying.
  ~PiDialogs();

  void set_sink(std::shared_ptr<UserInputRequester> sink) { sink_ = std::move(sink); }
  // A state with the same runtime and clock but no sink.
  PiDialogs without_sink() const { return PiDialogs(ex_, *clock_); }
  std::size_t open_count() const;

  // Handles one "extension_ui_request" frame; never fails, never waits.
  void handle_ui_request(const PiWriter& writer, const json::Value& request);
  // Aborts every dialog task and answers each unanswered request
  // "cancelled", in arrival order.
  void cancel_all(const PiWriter& writer);

private:
  rt::Executor ex_;
  const rt::Clock* clock_;
  std::shared_ptr<UserInputRequester> sink_;
  std::shared_ptr<PendingDialogs> pending_ = std::make_shared<PendingDialogs>();
  std::vector<rt::JoinHandle<void>> tasks_;
};

// The reply's answer member for a method and the user's first label (none:
// no answer): {"value": L}, {"confirmed": b} or {"cancelled": true}.
json::Member dialog_answer(std::string_view method, const std::vector<std::string>& options,
                           const std::optional<std::string>& label);
// A "timeout" member as a limit: nullopt for none, zero for "answer at once".
std::optional<rt::Duration> dialog_time_limit(const json::Value* timeout, bool& refuse_at_once);

}  // namespace tessarin::harness::pi
