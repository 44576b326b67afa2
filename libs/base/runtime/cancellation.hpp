// Cancellation tokens: a shared flag that long-lived work watches to end.
//
// A token is a cheap, copyable handle; copies share one flag. child() makes
// a token that is cancelled with its parent (and can be cancelled alone).
// cancel() is idempotent and safe from any thread. Work observes a token by
// polling is_cancelled(), awaiting cancelled(), or wrapping an await in
// with_cancel(token, op), which cuts the op short (Asio per-operation
// cancellation) when the token fires.
#pragma once

#include <memory>
#include <type_traits>

#include "base/error.hpp"
#include "base/runtime/detail/race.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

class CancellationToken {
public:
  // A new token, not cancelled, with no parent.
  CancellationToken();

  // A token cancelled when this one is; cancelling it leaves this one alone.
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is).
  Awaitable<void> cancelled() const;
  // The same wait for a select source: a wait that is itself cancelled
  // (it lost the select) returns instead of throwing.
  Awaitable<void> cancelled_or_dropped() const;

private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};


// Runs `op` until it ends or `token` is cancelled; a cancellation gives
// cancelled_error() (is_cancelled). A Result<T> op gives Result<T>.
template <class T>
Awaitable<detail::Flattened<T>> with_cancel(const CancellationToken& token, Awaitable<T> op) {
  if (token.is_cancelled()) co_return std::unexpected(cancelled_error());
  // The token's wait loses whenever `op` ends first, which is nearly always:
  // it ends quietly then rather than unwinding its frames with an exception.
  auto value = co_await detail::run_until(std::move(op), token.cancelled_or_dropped());
  co_return detail::flatten<T>(std::move(value), cancelled_error());
}

}  // namespace tessarin::rt
