// The installed logging setup and the entry points every event goes through.
#include "base/log/log.hpp"

#include <atomic>

#include "base/log/setup.hpp"
#include "base/log/subscriber.hpp"

namespace tessarin::log {

namespace {

// Set once and never destroyed, so that code running during static
// destruction can still log.
std::atomic<const Subscriber*> installed{nullptr};

// The most verbose level the current setup can let through: events above it
// are rejected by one relaxed load, without looking at the setup.
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LevelFilter::warn)};

// The setup before init_logging; never destroyed either.
const Subscriber& fallback() {
  static const Subscriber* subscriber =
      new Subscriber(Filter::mode_default(LogMode::bridge),
                     {Output{std::make_shared<FdWriter>(2), false, "standard error"}});
  return *subscriber;
}

const Subscriber& current() noexcept {
  const Subscriber* s = installed.load(std::memory_order_acquire);
  return s ? *s : fallback();
}

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > max_level.load(std::memory_order_relaxed)) return false;
  return current().enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Subscriber& s = current();
  if (!s.enabled(level, target)) return;
  s.write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

bool install_subscriber(std::unique_ptr<Subscriber> subscriber) {
  const Subscriber* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) return false;
  max_level.store(static_cast<std::uint8_t>(subscriber->filter().max_level()), std::memory_order_relaxed);
  (void)subscriber.release();
  return true;
}

bool logging_initialized() noexcept { return installed.load(std::memory_order_acquire) != nullptr; }

}  // namespace tessarin::log
