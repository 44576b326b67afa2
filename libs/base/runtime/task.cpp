#include "base/runtime/task.hpp"

#include <stdexcept>

#include <boost/asio/post.hpp>

#include "base/runtime/detail/race.hpp"
#include "base/runtime/panic.hpp"
#include "base/runtime/strand.hpp"

namespace tessarin::rt::detail {

void TaskControl::abort() {
  if (abort_requested_.exchange(true)) return;
  // The signal belongs to the task's strand: emitting it anywhere else would
  // race with the task installing and clearing its cancellation handlers.
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (!self->ended_on_strand_) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskControl::finished() {
  std::lock_guard lock(mutex);
  return finished_;
}

Error TaskControl::ended_by(std::exception_ptr e) {
  if (!e) return Error("task ended without a result");
  if (abort_requested() && is_operation_aborted(e))
    return Error("task aborted", std::make_error_code(std::errc::operation_canceled));
  report_panic(e, spawned_at_);
  return Error("task panicked").caused_by(Error(exception_text(e)));
}

namespace {

Executor any_new_strand(const Executor& ex) {
  using AnyStrand = boost::asio::strand<Executor>;
  if (const auto* io = ex.target<IoExecutor>()) return boost::asio::make_strand(*io);
  if (const auto* s = ex.target<Strand>()) return boost::asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<AnyStrand>()) return boost::asio::make_strand(s->get_inner_executor());
  return boost::asio::make_strand(ex);
}

}  // namespace

Executor task_strand(const Executor& ex) {
  Executor strand = any_new_strand(ex);
  // Also on a bare io_context, whose tasks nobody else drops: once the
  // strand service exists, so that the drop comes first.
  drop_parked_on_shutdown(strand);
  return strand;
}

}  // namespace tessarin::rt::detail

namespace tessarin::rt {

Strand strand_of(const Executor& ex) {
  if (const auto* s = ex.target<Strand>()) return *s;
  throw std::logic_error("executor is not a strand of an io_context");
}

IoExecutor io_executor_of(const Executor& ex) {
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  if (const auto* s = ex.target<Strand>()) return s->get_inner_executor();
  throw std::logic_error("executor has no io_context behind it");
}

Strand new_strand(const Executor& ex) { return strand_of(detail::task_strand(ex)); }

}  // namespace tessarin::rt
