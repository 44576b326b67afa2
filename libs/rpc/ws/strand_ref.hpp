// A strand named by address as a completion handler's executor, and the
// completion handler that runs on it, for the WebSocket layers of the RPC
// channels and the remote link.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>

#include "base/runtime/strand.hpp"

namespace tessarin::rpc::ws::detail {

namespace asio = boost::asio;

// A strand as a completion handler's executor, named by address. Each layer
// of an Asio or Beast operation copies its handler's executor and takes it
// with outstanding work: a copy of the strand itself is a reference count
// each time and the tracked work two atomic operations on the io_context's
// count, several times per read or write, while this is a pointer. Whoever
// holds one holds the strand too (the handler that names it), so the strand
// outlives it; and the runtime's own work keeps its io_context running,
// which the tracked copies would only repeat. Running work on it is running
// it on the strand itself.
class StrandRef {
public:
  explicit StrandRef(const rt::Strand& strand) noexcept : strand_(&strand) {}

  template <class Function>
  void execute(Function&& f) const {
    strand_->execute(std::forward<Function>(f));
  }
  // Queued, never run inline (a post through it): the strand's own.
  auto require(asio::execution::blocking_t::never_t never) const { return asio::require(*strand_, never); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(*strand_, asio::execution::context);
  }
  bool running_in_this_thread() const noexcept { return strand_->running_in_this_thread(); }

  friend bool operator==(const StrandRef& a, const StrandRef& b) noexcept { return a.strand_ == b.strand_; }
  friend bool operator!=(const StrandRef& a, const StrandRef& b) noexcept { return a.strand_ != b.strand_; }

private:
  const rt::Strand* strand_;
};

// A strand kept for the handlers that name it by StrandRef: each holds the
// box, one reference count per operation instead of one per copy.
using StrandBox = std::shared_ptr<const rt::Strand>;

// The box of `strand` in `box`, made anew only when the strand differs from
// the one boxed last (a socket's operations all name one).
inline const StrandBox& box_of(StrandBox& box, const rt::Strand& strand) {
  if (!box || *box != strand) box = std::make_shared<const rt::Strand>(strand);
  return box;
}

// A socket operation's completion handler, run on `strand` and marked as
// the continuation of the work that started the operation: an operation
// that completes at once (a write that fit in the socket's buffer, a read of
// data already there) then queues its handler on the starting thread
// instead of waking another worker for it, which would only contend for the
// strand that thread still runs. A signal on `stop`, when connected, cuts
// the operation short.
template <class Fn>
struct OnStrand {
  using executor_type = StrandRef;
  using cancellation_slot_type = asio::cancellation_slot;
  StrandBox strand;
  asio::cancellation_slot stop;
  Fn fn;
  executor_type get_executor() const noexcept { return StrandRef(*strand); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return stop; }
  template <class... Args>
  void operator()(Args&&... args) {
    fn(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(OnStrand*) { return true; }
};

template <class Fn>
OnStrand<std::decay_t<Fn>> on_strand(StrandBox strand, asio::cancellation_slot stop, Fn&& fn) {
  return {std::move(strand), stop, std::forward<Fn>(fn)};
}
template <class Fn>
OnStrand<std::decay_t<Fn>> on_strand(StrandBox strand, Fn&& fn) {
  return on_strand(std::move(strand), {}, std::forward<Fn>(fn));
}
template <class Fn>
OnStrand<std::decay_t<Fn>> on_strand(const rt::Strand& strand, Fn&& fn) {
  return on_strand(std::make_shared<const rt::Strand>(strand), std::forward<Fn>(fn));
}

}  // namespace tessarin::rpc::ws::detail
