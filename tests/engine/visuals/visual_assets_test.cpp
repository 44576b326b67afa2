// The asset checks of a published visual and the publish job's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/bytes/base64.hpp"
#include "engine/visuals/publish_job.hpp"
#include "engine/visuals/visual_assets.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::visuals {
namespace {

// Flattens a decode result into one string, so that a table row can state either result. Success
// gives "name=size " per asset in decoded order, with the trailing space kept, and an empty map
// gives "". Failure gives "error: " and the message.
std::string outcome(const std::map<std::string, std::string>& assets) {
  auto decoded = decode_visual_assets(assets);
  if (!decoded) return "error: " + decoded.error();
  std::string out;
  for (const auto& a : *decoded) out += a.name + "=" + std::to_string(a.bytes.size()) + " ";
  return out;
}

TEST(VisualAssets, ChecksInMapOrder) {
  std::map<std::string, std::string> seventeen;
  // Each of the 17 entries also has a bad name and bad base64, so the count message expected below
  // shows that the number of assets is checked before their names or contents.
  for (int i = 0; i < 17; ++i) seventeen["bad name " + std::to_string(i)] = "!";
  const std::string mb6 = bytes::base64_encode(std::string(6 * 1024 * 1024, 'x'));
  struct Case {
    std::map<std::string, std::string> assets;
    std::string expected;
  };
  // "AAAA" decodes to three bytes, hence "=3". A std::map sorts its keys bytewise, so a.png comes
  // out before b.png although it is written second, and 'Logo.png' precedes 'logo.PNG', which
  // makes the latter the one reported. The lengths 64 and 65 and the sizes 8388608 and 8388609 sit
  // on either side of their limits. Two 6 MB assets pass singly but make 12 MB, so the second is
  // refused.
  std::vector<Case> cases{
      {{}, ""},
      {{{"b.png", "AAAA"}, {"a.png", "AAAA"}}, "a.png=3 b.png=3 "},
      {seventeen, "error: a visual takes at most 16 assets"},
      {{{"Logo.png", "AAAA"}, {"logo.PNG", "AAAA"}}, "error: asset names must differ by more than case ('logo.PNG')"},
      {{{".hidden", "AAAA"}}, "error: asset name '.hidden' must be a plain file name"},
      {{{"a b.png", "AAAA"}}, "error: asset name 'a b.png' must be a plain file name"},
      {{{"../x.png", "AAAA"}}, "error: asset name '../x.png' must be a plain file name"},
      {{{std::string(65, 'a'), "AAAA"}}, "error: asset name '" + std::string(65, 'a') + "' must be a plain file name"},
      {{{std::string(64, 'a'), "AAAA"}}, std::string(64, 'a') + "=3 "},
      {{{"a.png", "not base64"}}, "error: asset 'a.png' is not base64: invalid base64 text"},
      {{{"a.bin", bytes::base64_encode(std::string(8 * 1024 * 1024, 'x'))}}, "a.bin=8388608 "},
      {{{"a.bin", bytes::base64_encode(std::string(8 * 1024 * 1024 + 1, 'x'))}},
       "error: asset 'a.bin' is too large (8 MB each, 10 MB together)"},
      {{{"a.bin", mb6}, {"b.bin", mb6}}, "error: asset 'b.bin' is too large (8 MB each, 10 MB together)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.assets), c.expected);
}

TEST(VisualAssets, SeedIsFnv1aOfTheId) {
  // With no input byte there is no round of the hash, so the FNV-1a starting value itself comes
  // back. "a" then checks exactly one round.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(visual_file_base("v:1234-ab"), "v_1234-ab");
}

// The error_code overload makes a folder that does not exist read as an empty set instead of
// throwing.
std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

TEST(VisualPublishJob, StoresOnlyWhatPassedItsTestRun) {
  test::TempDir dir;
  const auto folder = dir.path() / "uploads";
  const std::string script = "print('hi') return function() return ui.button { label = 'Go', on_click = function() end } end";
  // The test does not create the uploads folder, so the job has to do so itself.
  auto published = publish_visual_job({"v:abc", script, {{"logo.png", "PNG"}, {"m.glb", "GLB"}}, folder, rt::system_clock()});
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->interactions, 1u);
  EXPECT_EQ(published->printed, std::vector<std::string>{"hi"});
  // The whole set is compared, so a leftover temporary file would fail here too.
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"v_abc-visual.luau", "v_abc-asset-logo.png", "v_abc-asset-m.glb",
                                                     "v_abc-assets.json"}));
  EXPECT_EQ(published->script_path, folder / "v_abc-visual.luau");

  // Without assets only the script is written.
  ASSERT_TRUE(publish_visual_job({"v:two", script, {}, folder, rt::system_clock()}));
  EXPECT_TRUE(files_in(folder).contains("v_two-visual.luau"));
  EXPECT_FALSE(files_in(folder).contains("v_two-assets.json"));

  // A script failing in its test run writes nothing.
  auto failed = publish_visual_job({"v:bad", "return function() return ui.canvas { height = 20, draw = function()\n"
                                             " error('boom') end } end",
                                    {{"x.png", "X"}}, folder, rt::system_clock()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "visual script failed: in a canvas draw: visual:2: boom");
  EXPECT_EQ(failed.error().kind(), ErrorKind::BadParams);
  for (const auto& name : files_in(folder)) EXPECT_FALSE(name.starts_with("v_bad")) << name;

  remove_published_visual(folder, "v:abc");
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"v_two-visual.luau"}));
  // A missing or malformed manifest still removes the script.
  test::write_file(folder / "v_three-visual.luau", "x");
  // This is valid JSON but names no assets. Removal goes by the manifest and not by the file name
  // prefix, so the asset file below stays while script and manifest go.
  test::write_file(folder / "v_three-assets.json", "{\"not\":\"a list\"}");
  test::write_file(folder / "v_three-asset-keep.png", "x");
  remove_published_visual(folder, "v:three");
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"v_two-visual.luau", "v_three-asset-keep.png"}));
}

}  // namespace
}  // namespace tessarin::engine::visuals
