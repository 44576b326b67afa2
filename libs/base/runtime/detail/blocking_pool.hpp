// The runtime's pool for blocking work, kept as a service of the runtime's
// io_context so that any task can reach it from its own executor.
//
// Safe for concurrent use. stop_and_join() abandons queued work, waits for
// work already running, destroys what was queued and is idempotent.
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
  // thread_pool hides shutdown(), which destroys the queued work; the
  // runtime needs that done while the io_context's services (the strands
  // the queued completions hold) still exist, not when this service goes.
  class Pool : public boost::asio::thread_pool {
  public:
    using thread_pool::thread_pool;
    using boost::asio::execution_context::shutdown;
  };

  void shutdown() override { stop_and_join(); }
  Pool pool_;
};

}  // namespace tessarin::rt::detail
