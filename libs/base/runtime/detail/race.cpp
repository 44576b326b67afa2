/*
 * Tells a cancelled operation from a real failure, and turns the calling coroutine's own
 * cancellation into an exception, for run_until().
 */
#include "base/runtime/detail/race.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tessarin::rt::detail {

// `e` must not be null, since rethrowing a null exception_ptr is undefined; run_until() tests it
// first.
bool is_operation_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Awaitable<void> throw_if_cancelled_here() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace tessarin::rt::detail
