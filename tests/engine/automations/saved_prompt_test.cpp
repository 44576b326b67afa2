// A wide run's prompt file read while an agent keeps replacing it: the run
// is told the bytes it judged, never a second read's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/automations/saved_prompt.hpp"
#include "support/alternating_file.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

// A reader and a writer race on one path: AlternatingFile keeps swapping the planted and the saved
// text while the loop reads. Each read has two allowed ends: the saved prompt, or a refusal naming
// the changed file. A digest check on one read followed by a second read for the words could hand
// out the planted text, and the first expectation would catch it.
TEST(SavedPromptTest, ARunIsToldTheBytesWhoseDigestMatched) {
  test::TempDir dir;
  const std::string relative = ".tessarin/automations/nightly.md";
  const std::string saved_text = "---\nname: Nightly\n---\nThe words the user saved\n";
  const std::string planted_text = "The words an agent planted\n";
  test::write_file(dir.path() / relative, saved_text);
  // The digest covers the whole text, front matter included, while the prompt compared below is
  // the body alone without its last newline.
  const SavedPromptFile saved{.path = relative, .sha256 = prompt_digest(saved_text)};

  test::AlternatingFile agent(dir.path() / relative, planted_text, saved_text, std::chrono::microseconds(20));
  std::size_t told = 0, refused = 0;
  const bool both = test::eventually(
      [&] {
        for (int i = 0; i < 200; ++i) {
          auto file = read_saved_prompt(dir.path(), relative, saved);
          if (file) {
            ++told;
            EXPECT_EQ(file->prompt, "The words the user saved");
          } else {
            ++refused;
            EXPECT_EQ(file.error().message(), relative + " changed since the automation was saved. Save the "
                                                         "automation again to run it as it is now.");
          }
        }
        // Both ends must come up more than 100 times, so a writer that fails to interleave with
        // the reads cannot pass the test.
        return told > 100 && refused > 100;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(0));
  EXPECT_TRUE(both) << told << " told, " << refused << " refused";
}

}  // namespace
}  // namespace tessarin::engine::automations
