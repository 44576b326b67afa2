// Prompt files beneath a project, their front matter, templates, excerpts
// and cuts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/automations/prompt_files.hpp"
#include "engine/automations/prompt_text.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

// Parent directories are made first because an ofstream creates the file but no directory. Binary
// mode keeps CRLF bytes and exact sizes as given, which the front matter and size cases depend on.
// The stream is a temporary, so the file is flushed and closed when the statement ends.
void put(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PromptFilesTest, FrontMatter) {
  // Where the name is "review", none was found in the text and it comes from the path's file name.
  // A lone "name:" counts as unset, so the later "name: Later" wins. A block that is never closed,
  // or that does not start on the first line, is part of the body, dashes included. Bodies lose
  // the white space at both ends.
  const struct {
    std::string text;
    std::string name, description, body;
  } cases[] = {
      {"---\nname: \"Weekly review\"\ndescription: 'Look back'\n---\nBody line\n", "Weekly review", "Look back",
       "Body line"},
      {"\xEF\xBB\xBF---\r\nname: A\r\n---\r\n  Body  ", "A", "", "Body"},
      {"No front matter\n---\nstill body", "review", "", "No front matter\n---\nstill body"},
      {"---\nname:\nother: x\nname: Later\n---\n", "Later", "", ""},
      {"---\nunclosed\n", "review", "", "---\nunclosed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PromptFile file = parse_prompt_text(".tessarin/automations/review.md", c.text);
    EXPECT_EQ(file.name, c.name);
    // An absent description and an empty one look the same here, since value_or turns both into
    // "".
    EXPECT_EQ(file.description.value_or(""), c.description);
    EXPECT_EQ(file.prompt, c.body);
  }
}

TEST(PromptFilesTest, ReadingBeneathTheProject) {
  test::TempDir dir;
  const std::filesystem::path project = dir.path() / "project";
  put(project / ".tessarin/automations/ok.md", "Fine");
  // The limit is inclusive: 32768 bytes read, and 32769 are refused as too long rather than cut.
  put(project / ".tessarin/automations/limit.md", std::string(32768, 'x'));
  put(project / ".tessarin/automations/over.md", std::string(32769, 'x'));
  put(dir.path() / "secret.md", "outside the project");
  std::filesystem::create_symlink(dir.path() / "secret.md", project / ".tessarin/automations/link.md");
  // "up" points at the directory that holds both the project and secret.md, so up/secret.md would
  // resolve to a real file. The refusal must therefore come from the link in the middle of the
  // path, not from a missing file.
  std::filesystem::create_directory_symlink(dir.path(), project / ".tessarin/automations/up");
  // The path's spelling is judged before the disk: "../x.md" does not exist, yet its error is not
  // "is missing", and "//ok.md" is refused although the system would open ok.md for it.
  const struct {
    std::string path;
    std::string error;  // empty: reads
  } cases[] = {
      {".tessarin/automations/ok.md", ""},
      {".tessarin/automations/limit.md", ""},
      {".tessarin/automations/over.md", ".tessarin/automations/over.md is too long"},
      {".tessarin/automations/none.md", ".tessarin/automations/none.md is missing"},
      {".tessarin/automations/../x.md", "Prompt files live in .tessarin/automations/ and end in .md"},
      {".tessarin/automations/ok.txt", "Prompt files live in .tessarin/automations/ and end in .md"},
      {"/.tessarin/automations/ok.md", "Prompt files live in .tessarin/automations/ and end in .md"},
      {".tessarin/automations//ok.md", "Prompt files live in .tessarin/automations/ and end in .md"},
      // Links are not followed, so nothing outside the project is read.
      {".tessarin/automations/link.md", ".tessarin/automations/link.md is not a plain file of the project"},
      {".tessarin/automations/up/secret.md", ".tessarin/automations/up/secret.md is not a plain file of the project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = read_prompt_file(project, c.path);
    EXPECT_EQ(file ? "" : file.error().message(), c.error);
  }
  EXPECT_EQ(read_prompt_file(project, ".tessarin/automations/ok.md")->name, "ok");
}

// b.md is written before a.md, so creation order cannot pass for sorting. The extension must match
// in case, which leaves out UPPER.MD, and big.md at 40000 bytes is over the read limit and is
// dropped without failing the listing.
TEST(PromptFilesTest, ListingTakesMarkdownOnlySortedAndSkipsBadFiles) {
  test::TempDir dir;
  put(dir.path() / ".tessarin/automations/b.md", "B");
  put(dir.path() / ".tessarin/automations/a.md", "A");
  put(dir.path() / ".tessarin/automations/UPPER.MD", "no");
  put(dir.path() / ".tessarin/automations/notes.txt", "no");
  put(dir.path() / ".tessarin/automations/big.md", std::string(40000, 'x'));
  std::vector<std::string> paths;
  for (const auto& f : list_prompt_files(dir.path())) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".tessarin/automations/a.md", ".tessarin/automations/b.md"}));
  EXPECT_TRUE(list_prompt_files(dir.path() / "missing").empty());

  // A listing stops at 200 entries, so 300 valid files still give 200.
  for (int i = 0; i < 300; ++i) put(dir.path() / "many/.tessarin/automations" / (std::to_string(i) + ".md"), "x");
  EXPECT_EQ(list_prompt_files(dir.path() / "many").size(), 200U);
}

TEST(PromptTextTest, TemplatesExcerptsAndCuts) {
  PromptVars vars;
  vars.set("branch", "main");
  vars.set("title", "{{branch}}");
  // A well-formed name with no value becomes empty text, and dots, underscores and dashes may be
  // part of a name. Anything malformed stays exactly as written: a blank inside the name, no name,
  // a third brace or no closing braces.
  const std::pair<std::string, std::string> templates[] = {
      {"on {{ branch }}", "on main"},
      {"[{{missing}}]", "[]"},
      {"{{two words}}", "{{two words}}"},
      {"{{}}", "{{}}"},
      {"open {{branch", "open {{branch"},
      {"{{{branch}}}", "{{{branch}}}"},
      {"{{title}}", "{{branch}}"},  // values are not expanded again
      {"{{a.b_c-d}}", ""},
  };
  for (const auto& [text, expected] : templates) EXPECT_EQ(expand_template(text, vars), expected) << text;

  std::string long_text;
  for (int i = 0; i < 25; ++i) long_text += "line\tnine\n";  // 250 characters
  // Each ten-character line becomes "line nine " with its tab and newline turned into blanks. The
  // cut keeps 200 characters, which is twenty such lines, and the three bytes of the ellipsis come
  // on top, giving 203.
  const std::string excerpt = one_line_excerpt(long_text);
  EXPECT_EQ(excerpt, std::string(excerpt.substr(0, excerpt.size() - 3)) + "\xE2\x80\xA6");
  EXPECT_EQ(excerpt.find('\n'), std::string::npos);
  EXPECT_EQ(excerpt.size(), 200U + 3U);
  // The literal is split after \x01 because the hex escape would otherwise take in the "b".
  // Control characters count as blanks, and runs of blanks shrink to one.
  EXPECT_EQ(one_line_excerpt("  a\x01" "b  \x7f c "), "a b c");
  EXPECT_EQ(one_line_excerpt("<automation-event></automation-event>"), "< automation-event></ automation-event>");

  // One blank goes in after "<" or "</", which breaks the tag while leaving it readable. The match
  // is exact in case, and text that already has the blank is not changed again.
  const std::pair<std::string, std::string> tags[] = {
      {"no tag here", "no tag here"},
      {"<automation-event>", "< automation-event>"},
      {"</automation-event>", "</ automation-event>"},
      {"<Automation-Event>", "<Automation-Event>"},
      {"< automation-event", "< automation-event"},
      {"a</automation-event><automation-event>b", "a</ automation-event>< automation-event>b"},
  };
  for (const auto& [text, expected] : tags) EXPECT_EQ(replace_formatted_pairs(text), expected) << text;

  // The limit counts bytes and leaves out the ellipsis. With limit 2 the cut would fall between C3
  // and A9, so it moves back to one byte; with limit 3 the whole letter fits.
  EXPECT_EQ(cut_text("short", 10), "short");
  EXPECT_EQ(cut_text("h\xC3\xA9llo", 2), "h\xE2\x80\xA6");  // not inside the two bytes of é
  EXPECT_EQ(cut_text("h\xC3\xA9llo", 3), "h\xC3\xA9\xE2\x80\xA6");
}

}  // namespace
}  // namespace tessarin::engine::automations
