/*
 * Turns escaped exceptions into errors or panic reports, finds the blocking pool that belongs to
 * an executor's context, and holds the one histogram into which posted work records its wait.
 */
#include "base/runtime/blocking.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "base/runtime/panic.hpp"

namespace tessarin::rt::detail {

Error blocking_failure(std::exception_ptr e) {
  return Error(exception_text(e)).context("blocking work failed");
}

void report_blocking_panic(std::exception_ptr e) { report_panic(e, std::source_location::current()); }

BlockingPool& blocking_pool_of(const Executor& ex) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  // The first request for a context creates its pool; later ones get that same pool.
  return boost::asio::use_service<BlockingPool>(context);
}

}  // namespace tessarin::rt::detail

namespace tessarin::rt {

LatencyHistogram& blocking_wait_times() noexcept {
  static LatencyHistogram times;
  return times;
}

}  // namespace tessarin::rt
