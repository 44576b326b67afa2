// The benchmarks' command-line flags: "--name=value" with a number or a text.
#pragma once

#include <cstdlib>
#include <string_view>

namespace tessarin::bench {

// The value of "--name=TEXT" among the arguments; "" when absent.
inline std::string_view text_flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return arg.substr(name.size() + 1);
  }
  return {};
}

// The value of "--name=N" among the arguments; `fallback` when absent.
inline long flag(int argc, char** argv, std::string_view name, long fallback) {
  const auto value = text_flag(argc, argv, name);
  return value.empty() ? fallback : std::strtol(value.data(), nullptr, 10);
}

}  // namespace tessarin::bench
