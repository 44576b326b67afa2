// Mentions of project files and folders in a prompt:
// "[name](tessarin-file:ENCODED/PATH)" (a trailing "/" for a folder), and
// their rewrite into the same link without the scheme, so the agent sees an
// ordinary relative link.
//
// Pure functions on UTF-8 text, safe from any thread. Nothing here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::proto::file_mentions {

inline constexpr std::string_view scheme = "tessarin-file:";

struct FileMention {
  std::string name;  // the last path component
  std::string path;  // decoded, relative, without a trailing "/"
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_dir = false;
  friend bool operator==(const FileMention&, const FileMention&) = default;
};

std::vector<FileMention> find(std::string_view prompt);
std::string expand(std::string_view prompt);

}  // namespace tessarin::proto::file_mentions
