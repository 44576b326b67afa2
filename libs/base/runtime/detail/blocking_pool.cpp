/*
 * Keeps at least one worker, and on the way down stops, joins, then destroys queued work.
 */
#include "base/runtime/detail/blocking_pool.hpp"

#include <algorithm>

namespace tessarin::rt::detail {

BlockingPool::BlockingPool(boost::asio::execution_context& owner, std::size_t threads)
    : boost::asio::execution_context::service(owner), pool_(std::max<std::size_t>(1, threads)) {}

void BlockingPool::stop_and_join() {
  pool_.stop();
  pool_.join();
  // After the join, when no worker can still run.
  pool_.shutdown();
}

}  // namespace tessarin::rt::detail
