// What all a project's instruction files hand a program together, each
// file's "Instructions from:" heading included, stays within the cap, so
// that the text fits the one command-line argument Claude Code is handed
// it in; the files past it are left out, the first ones kept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness/instructions/project_instructions.hpp"
#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::instructions {
namespace {

TEST(HandedInstructions, ManySmallFilesUnderALongPathStayWithinTheCapHeadingsIncluded) {
  testing::TempDir dir;
  auto folder = dir.path();
  for (int i = 0; i < 8; ++i) folder /= "a-rather-long-folder-name-of-the-project-" + std::to_string(i);
  std::filesystem::create_directories(folder / ".claude" / "rules");
  std::size_t texts = 0;
  for (int i = 0; i < 400; ++i) {
    const auto text = fmt::format("Rule {:04}.\n", i);
    std::ofstream(folder / ".claude" / "rules" / fmt::format("rule-{:04}-named-at-some-length-to-count.md", i)) << text;
    texts += text.size();
  }
  ASSERT_LT(texts, instruction_total_cap);

  const auto read = read_project_instructions(folder, ProgramFiles::claude_code, {});
  const auto handed = instruction_text(read);
  EXPECT_LE(handed.size(), instruction_total_cap);
  ASSERT_FALSE(read.files.empty());
  ASSERT_FALSE(read.left_out.empty()) << "the headings pass the cap the texts alone stay within";
  EXPECT_EQ(read.files.front().text, "Rule 0000.\n");
  EXPECT_EQ(read.files.size() + read.left_out.size(), 400u);
  EXPECT_EQ(read.left_out.back().path.filename(), "rule-0399-named-at-some-length-to-count.md");
}

}  // namespace
}  // namespace tessarin::harness::instructions
