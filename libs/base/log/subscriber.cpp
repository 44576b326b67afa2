/*
 * Stamps an event with the time, renders it and hands the line to the outputs in order. The filter
 * plays no part here, so a caller that wants filtering asks enabled() first. A failed output loses
 * only its own line; the loop goes on to the next.
 */
#include "base/log/subscriber.hpp"

#include <optional>

#include "base/fs/write_all.hpp"
#include "base/log/format.hpp"

namespace tessarin::log {

Subscriber::Subscriber(Filter filter, std::vector<Output> outputs, TimeSource now, int error_fd)
    : filter_(std::move(filter)), outputs_(std::move(outputs)), now_(now), error_fd_(error_fd) {}

void Subscriber::write(Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields) const {
  Event event{now_(), level, target, message, fields};
  // Each form is built at most once, however many outputs share it.
  std::optional<std::string> plain, coloured;
  for (const auto& output : outputs_) {
    // Bound by reference, so the text built here stays for later outputs of the same form.
    auto& line = output.colour ? coloured : plain;
    if (!line) line = format_line(event, output.colour);
    if (auto written = output.writer->write_line(*line); !written) {
      auto report = fmt::format("log: dropped a line for {}: {}\n", output.name, written.error().chain_text());
      (void)fs::write_all(error_fd_, report);
    }
  }
}

}  // namespace tessarin::log
