// A folder of a checkout swapped for a link to a folder outside it at the
// moment a git restores a file (header-only). The swap is made by the
// user's own smudge filter "swap", which git runs as it writes a file of
// the attribute `filter=swap`, before it goes on: the folder is renamed
// aside (to its name and "-aside") and the link put in its place, once. An
// agent with work-tree writes can do the same at that moment; the filter
// makes the moment exact.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::test {

class SwappedLink {
public:
  SwappedLink(std::filesystem::path folder, std::filesystem::path target)
      : folder_(std::move(folder)), aside_(folder_.string() + "-aside") {
    write_file(script_, "#!/bin/sh\nif [ ! -e '" + done_.string() + "' ]; then\n  : > '" + done_.string() +
                            "'\n  mv '" + folder_.string() + "' '" + aside_.string() + "' && ln -s '" +
                            target.string() + "' '" + folder_.string() + "'\nfi\nexec cat\n");
    ::chmod(script_.c_str(), 0755);
  }

  // The git configuration that defines the filter, for the user's own.
  std::string git_config() const { return "[filter \"swap\"]\n\tsmudge = " + script_.string() + "\n"; }
  // Where the folder went.
  const std::filesystem::path& aside() const { return aside_; }
  bool swapped() const { return std::filesystem::exists(done_); }

private:
  TempDir dir_;
  std::filesystem::path script_ = dir_ / "swap";
  std::filesystem::path done_ = dir_ / "swapped";
  std::filesystem::path folder_;
  std::filesystem::path aside_;
};

}  // namespace tessarin::test
