// The runtime's pool for blocking work, kept as a service of the runtime's
// io_context so that any task can reach it from its own executor.
//
// Safe for concurrent use. stop_and_join() abandons queued work, waits for
// work already running and is idempotent.
#pragma once

#include <cstddef>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tessarin::rt::detail {

class BlockingPool : public boost::asio::execution_context::service {
public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  // An io_context that was not made by a Runtime gets a small pool on first use.
  explicit BlockingPool(boost::asio::execution_context& owner, std::size_t threads = 4);

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void stop_and_join();

private:
  void shutdown() override { stop_and_join(); }
  boost::asio::thread_pool pool_;
};

}  // namespace tessarin::rt::detail
