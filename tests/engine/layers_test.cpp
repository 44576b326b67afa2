// The engine's folders stand in layers: a folder includes only folders of
// its own layer or below, so each layer builds and reads without those
// above it. Checked on the sources themselves.
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::engine {
namespace {

// Lowest first. Every other folder is a domain: the domains share one
// layer (their own targets order them).
const std::map<std::string, int> layers = {
    {"dispatch", 0}, {"graph", 1}, {"lifetime", 3}, {"auth", 4}, {"core", 5}, {"startup", 6},
};
constexpr int domain_layer = 2;

int layer_of(const std::string& folder) {
  auto it = layers.find(folder);
  return it == layers.end() ? domain_layer : it->second;
}

TEST(EngineLayers, NoFolderIncludesALayerAboveIt) {
  const std::filesystem::path root = std::filesystem::path(TESSARIN_SOURCE_DIR) / "libs" / "engine";
  const std::regex include(R"(#include\s+"engine/([a-z_]+)/)");
  std::vector<std::string> wrong;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".hpp" && ext != ".cpp") continue;
    const auto relative = entry.path().lexically_relative(root);
    if (std::distance(relative.begin(), relative.end()) < 2) continue;  // not in a folder
    const int own = layer_of(relative.begin()->string());
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!line.starts_with("#include") || !std::regex_search(line, m, include)) continue;
      if (layer_of(m[1].str()) > own) wrong.push_back(relative.string() + " includes engine/" + m[1].str());
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << root;
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
}  // namespace tessarin::engine
