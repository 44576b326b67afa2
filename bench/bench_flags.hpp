// The benchmarks' command-line flags: "--name=value" with a number.
#pragma once

#include <cstdlib>
#include <string_view>

namespace tessarin::bench {

// The value of "--name=N" among the arguments; `fallback` when absent.
inline long flag(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return std::strtol(arg.data() + name.size() + 1, nullptr, 10);
  }
  return fallback;
}

}  // namespace tessarin::bench
