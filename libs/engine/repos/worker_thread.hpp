// Blocking work that may hang (a metadata read on a dead network mount, a
// folder check) run on a short-lived operating-system thread of its own,
// whose one answer the waiting task takes through a one-shot channel within
// a deadline. A thread whose answer comes too late finishes on its own and
// its answer is dropped; the waiting task never blocks a worker.
#pragma once

#include <pthread.h>

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::repos {

enum class WorkerFailure {
  timed_out,    // no answer within the deadline
  no_answer,    // the thread ended without answering
  not_started,  // the thread could not be started
};

// Runs `fn` on a thread named `name` (cut to 15 bytes) and waits at most
// `limit` of `clock`'s time for its value.
template <class T>
rt::Awaitable<std::expected<T, WorkerFailure>> run_on_thread(const rt::Clock& clock, std::string name,
                                                             rt::Duration limit, std::function<T()> fn) {
  auto reply = rt::oneshot<T>();
  try {
    std::thread worker([sender = std::move(reply.sender), fn = std::move(fn), name = std::move(name)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      try {
        sender.send(fn());
      } catch (...) {
        // The sender goes unused: the waiting task reads "no answer".
      }
    });
    worker.detach();
  } catch (const std::exception&) {
    co_return std::unexpected(WorkerFailure::not_started);
  }
  auto receiver = std::move(reply.receiver);
  auto answer = co_await rt::with_timeout(clock, limit, receiver.recv());
  if (!answer) co_return std::unexpected(WorkerFailure::timed_out);
  if (!*answer) co_return std::unexpected(WorkerFailure::no_answer);
  co_return std::move(**answer);
}

}  // namespace tessarin::engine::repos
