// The engine's folders stand in layers: a folder includes only folders of
// its own layer or below, so each layer builds and reads without those
// above it. Checked on the sources themselves.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::engine {
namespace {

// Lowest first; the domains share one layer (their own targets order them).
const std::map<std::string, int> layer_of = {
    {"error", 0},        {"dispatch", 0},     {"graph", 1},     {"journal", 2},  {"credit", 2},
    {"repos", 2},        {"workspace", 2},    {"dochost", 2},   {"files", 2},    {"search", 2},
    {"uploads", 2},      {"sessions", 2},     {"diffs", 2},     {"commands", 2}, {"local_import", 2},
    {"lifetime", 3},     {"auth", 4},         {"core", 5},      {"startup", 6},
};

TEST(EngineLayers, NoFolderIncludesALayerAboveIt) {
  const std::filesystem::path root = std::filesystem::path(TESSARIN_SOURCE_DIR) / "libs" / "engine";
  const std::regex include(R"(#include\s+"engine/([a-z_]+)/)");
  std::vector<std::string> wrong;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".hpp" && ext != ".cpp") continue;
    auto folder = entry.path().lexically_relative(root).begin()->string();
    auto own = layer_of.find(folder);
    if (own == layer_of.end()) {
      wrong.push_back(folder + ": a folder with no layer");
      continue;
    }
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!line.starts_with("#include") || !std::regex_search(line, m, include)) continue;
      auto used = layer_of.find(m[1].str());
      if (used == layer_of.end() || used->second > own->second)
        wrong.push_back(entry.path().lexically_relative(root).string() + " includes engine/" + m[1].str());
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << root;
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
}  // namespace tessarin::engine
