// A select source for a cancellation token: ready once the token is
// cancelled.
//
// A plain view over its token; it belongs to one wait of one task.
#pragma once

#include "base/runtime/cancellation.hpp"

namespace tessarin::rt {

struct TokenSource {
  const CancellationToken& token;
  bool ready_now() const { return token.is_cancelled(); }
  Awaitable<void> wait_ready() const { return token.cancelled_or_dropped(); }
};

}  // namespace tessarin::rt
