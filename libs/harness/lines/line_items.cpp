/*
 * Pumps lines from a reader into a channel; the coroutine owns both. An aborted read leaves
 * `next_line` as an exception, so no closing item is sent then.
 */
#include "harness/lines/line_items.hpp"

namespace tessarin::harness {

rt::Awaitable<void> read_lines(std::unique_ptr<LossyLines> lines, rt::Sender<LineItem> out) {
  for (;;) {
    auto next = co_await lines->next_line();
    LineItem item;
    // Stays true for the end and for an error; only a real line clears it.
    bool last = true;
    if (!next) item = LineError{std::move(next.error())};
    else if (!*next) item = LineEnd{};
    else {
      item = std::move(**next);
      last = false;
    }
    auto sending = out.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
}

}  // namespace tessarin::harness
