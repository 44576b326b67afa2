// What the soaks over the engine program share: JSON text for params, a
// member read from an answer, and the refusal to run anywhere but in a
// network namespace with only loopback.
#pragma once

#include <errno.h>
#include <net/if.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "bench_engine.hpp"

namespace tessarin::bench {

inline std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// A string member of an answer; "" when absent or not a string.
inline std::string member_text(const json::Value& value, std::string_view key) {
  const auto* v = value.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The engine must reach nothing beyond this machine.
inline void require_loopback_only() {
  auto* names = ::if_nameindex();
  if (!names) die("cannot list the network interfaces");
  std::vector<std::string> others;
  for (auto* n = names; n->if_index != 0; ++n)
    if (std::string_view(n->if_name) != "lo") others.emplace_back(n->if_name);
  ::if_freenameindex(names);
  if (!others.empty())
    die("run it in a network namespace with only loopback (scripts/isolate " +
        std::string(program_invocation_name) + "); found " + others.front());
}

}  // namespace tessarin::bench
