// The engine's folders stand in layers: a folder includes only folders of
// its own layer or below, so each layer builds and reads without those
// above it. Checked on the sources themselves.
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::engine {
namespace {

// Lowest first. Every other folder is a domain: the domains share one
// layer (their own targets order them). The engine's git, a library with
// no service of its own, stands below them.
const std::map<std::string, int> layers = {
    {"dispatch", 0}, {"graph", 1}, {"git", 1}, {"lifetime", 3}, {"auth", 4}, {"core", 5}, {"startup", 6},
};
constexpr int domain_layer = 2;

int layer_of(const std::string& folder) {
  auto it = layers.find(folder);
  return it == layers.end() ? domain_layer : it->second;
}

// A source of the engine's folders and the engine folders it includes.
struct EngineSource {
  std::filesystem::path relative;  // below libs/engine
  std::string folder;              // its own folder
  std::vector<std::string> includes;
};

const std::filesystem::path& engine_root() {
  static const std::filesystem::path root = std::filesystem::path(TESSARIN_SOURCE_DIR) / "libs" / "engine";
  return root;
}

// Every .hpp, .cpp and .inc in a folder of libs/engine.
std::vector<EngineSource> engine_sources() {
  const std::regex include(R"(#include\s+"engine/([a-z_]+)/)");
  std::vector<EngineSource> sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(engine_root())) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".hpp" && ext != ".cpp" && ext != ".inc") continue;
    auto relative = entry.path().lexically_relative(engine_root());
    if (std::distance(relative.begin(), relative.end()) < 2) continue;  // not in a folder
    EngineSource source{relative, relative.begin()->string(), {}};
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (line.starts_with("#include") && std::regex_search(line, m, include)) source.includes.push_back(m[1].str());
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

TEST(EngineLayers, NoFolderIncludesALayerAboveIt) {
  std::vector<std::string> wrong;
  const auto sources = engine_sources();
  for (const auto& source : sources)
    for (const auto& folder : source.includes)
      if (layer_of(folder) > layer_of(source.folder))
        wrong.push_back(source.relative.string() + " includes engine/" + folder);
  EXPECT_GT(sources.size(), 0u) << "no sources under " << engine_root();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// The engine proper reaches the domains only through the service graph: a
// handle whose type sits below the domains, a hook of a declaration, a step
// in the domain's own declaration. Outside its own folder a domain is named
// only by the one list of domains (core/domains.cpp), so a folder of the
// engine proper that includes one is refused.
TEST(EngineLayers, TheEngineProperIncludesNoDomain) {
  std::vector<std::string> wrong;
  for (const auto& source : engine_sources()) {
    if (layer_of(source.folder) == domain_layer) continue;
    if (source.relative == std::filesystem::path("core") / "domains.cpp") continue;  // the one list
    for (const auto& folder : source.includes)
      if (layer_of(folder) == domain_layer) wrong.push_back(source.relative.string() + " includes engine/" + folder);
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each folder's engine targets as libs/engine/CMakeLists.txt links them:
// `engine_domain(<folder> DEPS ...)` and every
// `target_link_libraries(tessarin_engine_<folder> ...)`; the start-up's
// target is `tessarin_engine`.
std::map<std::string, std::set<std::string>> linked_folders(const std::string& cmake) {
  std::map<std::string, std::set<std::string>> linked;
  const std::regex call(R"((engine_domain\(|target_link_libraries\(tessarin_engine(_[a-z_]+)?\s)([^)]*)\))");
  const std::regex target(R"(tessarin::engine_([a-z_]+))");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), call), end; it != end; ++it) {
    std::string body = (*it)[3].str();
    std::string folder;
    if ((*it)[1].str().starts_with("engine_domain")) {
      folder = body.substr(0, body.find_first_of(" \t\n"));
    } else {
      folder = (*it)[2].matched ? (*it)[2].str().substr(1) : "startup";
    }
    auto& into = linked[folder];
    for (std::sregex_iterator t(body.begin(), body.end(), target); t != std::sregex_iterator(); ++t)
      into.insert((*t)[1].str());
  }
  return linked;
}

// A folder that includes another links its target: the targets say what
// each folder is built on, and a folder that only reaches another through
// a third's links would hide a dependency (or a cycle) the targets do not
// show.
TEST(EngineLayers, AFolderIncludesOnlyFoldersItsTargetLinks) {
  const auto linked = linked_folders(read_text(engine_root() / "CMakeLists.txt"));
  ASSERT_TRUE(linked.contains("repos") && linked.contains("core") && linked.contains("startup"));
  std::set<std::string> wrong;
  for (const auto& source : engine_sources()) {
    auto links = linked.find(source.folder);
    for (const auto& folder : source.includes)
      if (folder != source.folder && (links == linked.end() || !links->second.contains(folder)))
        wrong.insert(source.folder + " includes engine/" + folder + " (" + source.relative.string() +
                     ") without linking it");
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// The engine's own handling of git stands below every domain that runs
// git: no file of libs/engine/git includes another engine folder and its
// target links no other engine target, and a folder that only runs git
// (includes nothing of engine/repos) links the git library alone, not the
// repositories' domain.
TEST(EngineLayers, GitStandsBelowTheDomainsThatRunIt) {
  const auto linked = linked_folders(read_text(engine_root() / "CMakeLists.txt"));
  ASSERT_TRUE(linked.contains("git") && linked.contains("repos"));
  std::vector<std::string> wrong;
  std::set<std::string> include_repos;
  std::size_t git_files = 0;
  for (const auto& source : engine_sources()) {
    if (source.folder == "git") ++git_files;
    for (const auto& folder : source.includes) {
      if (folder == "repos") include_repos.insert(source.folder);
      if (source.folder == "git" && folder != "git")
        wrong.push_back(source.relative.string() + " includes engine/" + folder);
    }
  }
  for (const auto& folder : linked.at("git")) wrong.push_back("git links engine_" + folder);
  for (const auto& [folder, links] : linked)
    if (folder != "repos" && links.contains("repos") && !include_repos.contains(folder))
      wrong.push_back(folder + " links engine_repos and includes none of it");
  EXPECT_GT(git_files, 0u) << "no sources under " << engine_root() / "git";
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// A call's envelope (api/methods/call_envelope.hpp) is made once, by the
// outermost door the call comes through: the catalogue lookup and the reads
// of a Mutate's op happen there, in libs/api. A door below it (a paired
// device's scope check in libs/remote, the engine's gates and routing)
// takes the envelope and looks nothing up again; a call the engine makes
// itself names its row by the Method, not by its name.
TEST(EngineLayers, ADoorBelowTheEngineDoesNotLookAMethodUp) {
  const std::filesystem::path libs = std::filesystem::path(TESSARIN_SOURCE_DIR) / "libs";
  const std::regex lookup(R"(\b(find_method|read_mutate_route|read_route)\s*\(|read<api::MutateParams>)");
  std::vector<std::string> wrong;
  std::size_t files = 0;
  for (const auto* folder : {"remote", "engine"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(libs / folder)) {
      if (!entry.is_regular_file()) continue;
      auto ext = entry.path().extension();
      if (ext != ".hpp" && ext != ".cpp" && ext != ".inc") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number)
        if (std::regex_search(line, lookup))
          wrong.push_back(entry.path().lexically_relative(libs).string() + ":" + std::to_string(number));
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << libs;
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// The chat document host is built before the session runtime and the
// command handler and reaches them only through the session port it is
// built with: none of its files includes them, and its target links
// neither.
TEST(EngineLayers, TheChatHostIncludesNeitherSessionsNorCommands) {
  const std::set<std::string> above = {"sessions", "commands"};
  std::vector<std::string> wrong;
  std::size_t files = 0;
  for (const auto& source : engine_sources()) {
    if (source.folder != "dochost") continue;
    ++files;
    for (const auto& folder : source.includes)
      if (above.contains(folder)) wrong.push_back(source.relative.string() + " includes engine/" + folder);
  }
  const auto linked = linked_folders(read_text(engine_root() / "CMakeLists.txt"));
  ASSERT_TRUE(linked.contains("dochost"));
  for (const auto& folder : above)
    if (linked.at("dochost").contains(folder)) wrong.push_back("dochost links engine_" + folder);
  EXPECT_GT(files, 0u) << "no sources under " << engine_root() / "dochost";
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
}  // namespace tessarin::engine
