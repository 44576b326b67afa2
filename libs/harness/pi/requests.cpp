/*
 * Reads Pi's frames one at a time while watching for the child's exit, and pairs a command with
 * its response. `request` sends through the writer, then loops over `next_frame` until its own id
 * comes back, sorting everything else into dialogs or the caller's backlog.
 */
#include "harness/pi/requests.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/runtime/select.hpp"
#include "harness/process/wait_sources.hpp"

namespace tessarin::harness::pi {

bool has_id(const json::Value& value, std::string_view id) {
  return value.is_object() && json::string_member_or_empty(value, "id") == id;
}

rt::Awaitable<HarnessResult<json::Value>> next_frame(PiProcess& process) {
  const rt::Clock& clock = process.clock.get();
  auto& inbound = process.rpc.inbound();
  rt::Select select;
  for (;;) {
    // Checked ahead of the queue, so a steady flow of frames cannot stretch the grace period: once
    // 100 ms have passed since the exit was seen, the call fails even if frames are waiting.
    if (process.exit_deadline && clock.now() >= *process.exit_deadline)
      co_return harness_fail(HarnessError::protocol("Pi exited"));
    if (!process.exit_deadline && process.child) {
      auto exited = process.child->child().try_wait();
      if (!exited) co_return harness_fail(HarnessError::io(std::move(exited.error())));
      if (*exited) {
        // Set once; from then on the child is no longer polled and the loop waits on this deadline
        // instead.
        process.exit_deadline = clock.now() + exit_grace;
        continue;
      }
    }
    if (inbound.ready_now()) {
      auto item = co_await inbound.recv();
      if (!item) co_return harness_fail(HarnessError::protocol("Pi disconnected"));
      co_return std::move(*item);
    }
    // These waits only wake the loop. Their results are dropped, and the exit, the deadline and
    // the queue are looked at again from the top.
    if (process.exit_deadline) {
      Never never;
      (void)co_await select.ready(DeadlineSource{clock, process.exit_deadline, never}, inbound);
    } else if (process.child) {
      (void)co_await select.ready(ChildExit{&process.child->child()}, inbound);
    } else {
      auto item = co_await inbound.recv();
      if (!item) co_return harness_fail(HarnessError::protocol("Pi disconnected"));
      co_return std::move(*item);
    }
  }
}

rt::Awaitable<HarnessResult<json::Value>> request(PiProcess& process, json::Object command,
                                                  std::vector<json::Value>& backlog) {
  auto id = process.writer().send_command(std::move(command));
  if (!id) co_return harness_fail(std::move(id.error()));
  for (;;) {
    auto frame = co_await next_frame(process);
    if (!frame) co_return harness_fail(std::move(frame.error()));
    const std::string type = json::string_member_or_empty(*frame, "type");
    // A response to another command is not an error: while waiting for "tessarin-7", one for
    // "tessarin-6" goes to the backlog.
    if (type == "response" && json::string_member_or_empty(*frame, "id") == *id && json::string_member(*frame, "id"))
      co_return parse_response(*frame);
    if (type == "extension_ui_request") {
      // Handled at once, since a command that waits on a dialog's answer could not respond before
      // it.
      process.dialogs.handle_ui_request(process.writer(), *frame);
      continue;
    }
    backlog.push_back(std::move(*frame));
  }
}

HarnessResult<json::Value> parse_response(const json::Value& frame) {
  const auto* success = frame.find("success");
  // Only the boolean true counts as success; the text "true" or the number 1 is read as a failure.
  if (success && success->is_bool() && success->as_bool()) {
    const auto* data = frame.find("data");
    return data ? *data : json::Value();
  }
  const auto* error = json::string_member(frame, "error");
  return harness_fail(HarnessError::protocol(
      fmt::format("Pi {}: {}", json::string_member_or_empty(frame, "command"), error ? *error : std::string("command failed"))));
}

}  // namespace tessarin::harness::pi
