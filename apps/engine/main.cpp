// tessarin-engine: the program's entry. Only the first argument counts.
#include <cstdio>
#include <string_view>

#include "base/error.hpp"

namespace {

constexpr std::string_view version_line = "tessarin-engine 0.4.0\n";

int run_engine() {
  std::fputs(tessarin::error_report(tessarin::Error("engine mode is not available yet")).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (first == "-V" || first == "--version") {
    std::fwrite(version_line.data(), 1, version_line.size(), stdout);
    return 0;
  }
  if (first == "--noop-browser") return 0;
  return run_engine();
}
