#include "base/process/allocator_trimmer.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/chrono.h>

#include "base/log/log.hpp"

namespace tessarin::process {

constexpr std::string_view log_target = "tessarin_app";
namespace {

constexpr std::chrono::milliseconds trim_interval = std::chrono::seconds(60);
constexpr int heap_kept_free = 8 << 20;
constexpr int mapped_from = 1 << 20;

std::atomic<std::uint64_t> trims_completed{0};

[[noreturn]] void trim_forever(std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    const auto start = std::chrono::steady_clock::now();
    const bool released = trim_allocator();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    LOG_DEBUG(log_target, "malloc_trim", {"released", released}, {"elapsed", elapsed});
    trims_completed.fetch_add(1, std::memory_order_relaxed);
  }
}

void* trimmer_main(void* arg) {
  const std::unique_ptr<std::chrono::milliseconds> interval(static_cast<std::chrono::milliseconds*>(arg));
  trim_forever(*interval);
}

}  // namespace

// Allocators without a trim operation give none back.
bool trim_allocator() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  return ::malloc_trim(0) != 0;
#else
  return false;
#endif
}

namespace detail {

Result<void> start_allocator_trimmer(std::chrono::milliseconds interval) {
  auto arg = std::make_unique<std::chrono::milliseconds>(interval);
  pthread_t thread;
  if (const int err = ::pthread_create(&thread, nullptr, trimmer_main, arg.get()); err != 0)
    return fail(Error::os(err));
  arg.release();  // the thread owns it now
  // Named from here so the name is in place when the call returns.
  ::pthread_setname_np(thread, "malloc-trim");
  ::pthread_detach(thread);
  return {};
}

std::uint64_t allocator_trims_completed() { return trims_completed.load(std::memory_order_relaxed); }

}  // namespace detail

void start_allocator_trimmer() {
#if defined(__GLIBC__)
  // With the trimmer handing memory back, a free need not: by default each
  // free of a block of 64 KiB or more (a 60 KB upload chunk, a frame) gives
  // the top of its thread's heap back at once, and the next allocation
  // takes it again, each time stopping every thread to flush its TLB.
  // Setting the trim threshold also fixes the mmap threshold, which would
  // otherwise grow with the blocks freed: blocks up to 1 MiB come from the
  // heap, larger ones are mapped on their own.
  ::mallopt(M_TRIM_THRESHOLD, heap_kept_free);
  ::mallopt(M_MMAP_THRESHOLD, mapped_from);
#endif
  if (auto started = detail::start_allocator_trimmer(trim_interval); !started)
    LOG_WARN(log_target, "malloc trimmer not started", {"error", started.error().message()});
}

}  // namespace tessarin::process
