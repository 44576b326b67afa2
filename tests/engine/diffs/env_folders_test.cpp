// The data-home folder: XDG_DATA_HOME when set and not empty, else the
// home folder's ".local/share".
#include <gtest/gtest.h>

#include "engine/diffs/env_folders.hpp"

namespace tessarin::engine::diffs {
namespace {

TEST(EnvFolders, DataHome) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", "/data"}}, "/data"},
      {{{"XDG_DATA_HOME", "rel/data"}}, "rel/data"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(data_home_dir(env::Environment::from(c.vars), "/home/u").string(), c.expected) << c.expected;
}

}  // namespace
}  // namespace tessarin::engine::diffs
