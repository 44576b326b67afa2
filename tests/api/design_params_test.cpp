// The design and HTML page params: the viewport reader, the window's
// answers and page reports, the boolean keys that refuse null.
#include <gtest/gtest.h>

#include "api/design/design_params.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"

namespace tessarin::api::design {
namespace {

// Flattens the reader's possible endings into one string. The outer result tells a refusal from an
// answer, and the optional inside it tells no viewport from a given one, so null yields "none"
// while "wide" yields the refusal text. "unparsed" means the test's own input is not valid JSON,
// and no case expects it.
std::string viewport_of(const std::string& value_text) {
  auto v = json::parse(value_text);
  if (!v) return "unparsed";
  auto r = read_viewport(std::optional<json::Value>(*v));
  if (!r) return r.error().message();
  if (!*r) return "none";
  return json::write(**r);
}

TEST(DesignParams, ViewportReader) {
  // Preset names are trimmed and lose their letter case. Widths may be numbers or strings, with
  // the px suffix in either case and even repeated. A fraction is rounded to the nearest whole, so
  // 1279.6 gives 1280, and both limits, 240 and 3840, are themselves allowed.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"("Desktop")", R"("desktop")"}, {R"("  mobile ")", R"("mobile")"}, {R"("fit")", R"("fit")"},
      {R"("1280")", "1280"},            {R"("1280px")", "1280"},           {R"("1280PX")", "1280"},
      {"1280", "1280"},                 {"1279.6", "1280"},                {"240", "240"},
      {"3840", "3840"},                 {"null", "none"},                  {R"("300pxpx")", "300"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(viewport_of(in), out) << in;
  // 239.5 is refused although rounding would usually lift it to 240, so the lower limit holds for
  // the width as sent. All of these inputs, whatever their type, share one refusal text.
  for (std::string refused : {"239", "3841", "239.5", R"("wide")", R"("12 px")", "true", R"("")", "[]", "{}"})
    EXPECT_EQ(viewport_of(refused), viewport_refusal) << refused;
}

TEST(DesignParams, DesignResponseReader) {
  auto object = json::read<DesignResponse>(std::string(R"({"requestId":"r","ok":true})"));
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->console);
  // The same record may come as an array, its members then taken by position: "r" is the request
  // id and true is ok. The one-element array below fails because ok has no value.
  auto array = json::read<DesignResponse>(std::string(R"(["r",true])"));
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->ok);
  EXPECT_FALSE(json::read<DesignResponse>(std::string(R"(["r"])")));
  auto height = json::read<DesignResponse>(std::string(R"({"requestId":"r","ok":true,"contentHeight":812.5})"));
  ASSERT_TRUE(height);
  EXPECT_FLOAT_EQ(*height->content_height, 812.5f);
  EXPECT_FALSE(json::read<DesignResponse>(std::string(R"({"requestId":"r","ok":true,"contentHeight":"812"})")));
  auto negative = json::read<DesignResponse>(std::string(R"({"requestId":"r","ok":false,"error":"boom","width":-1})"));
  ASSERT_FALSE(negative);
  auto missing = json::read<DesignResponse>(std::string(R"({"ok":true})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `requestId`");
  // Console entries can mix both forms within one list: the first is positional and leaves its
  // source unset, the second is an object with a line number.
  auto console = json::read<DesignResponse>(
      std::string(R"({"requestId":"r","ok":true,"console":[["log","hi"],{"level":"warn","message":"x","line":3}]})"));
  ASSERT_TRUE(console);
  ASSERT_EQ(console->console->size(), 2u);
  EXPECT_FALSE((*console->console)[0].source);
  EXPECT_EQ((*console->console)[1].line, 3u);
  // A null console reads the same as a missing one, while an empty object is refused because it is
  // not a list.
  auto null_console = json::read<DesignResponse>(std::string(R"({"requestId":"r","ok":true,"console":null})"));
  ASSERT_TRUE(null_console);
  EXPECT_FALSE(null_console->console);
  EXPECT_FALSE(json::read<DesignResponse>(std::string(R"({"requestId":"r","ok":true,"console":{}})")));
}

TEST(DesignParams, ReportCollectsTheOtherKeysInOrder) {
  // `chatId` and `kind` go into members of their own, so of the four keys sent just two are left
  // for the details.
  auto r = json::read<Report>(std::string(R"({"chatId":"c","kind":"selection","selection":{"tag":"div"},"b":1})"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->details.size(), 2u);
  EXPECT_EQ(r->details.entries[0].first, "selection");
  EXPECT_EQ(r->details.entries[1].first, "b");
  auto loaded = json::read<Report>(std::string(R"({"chatId":"c","kind":"loaded"})"));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->details.empty());
  // A report has no positional form, unlike the design response above.
  EXPECT_FALSE(json::read<Report>(std::string(R"(["c","loaded"])")));
  auto no_chat = json::read<Report>(std::string(R"({"kind":"loaded"})"));
  ASSERT_FALSE(no_chat);
  EXPECT_EQ(no_chat.error().message(), "missing field `chatId`");
  EXPECT_FALSE(json::read<Report>(std::string(R"({"chatId":"c","kind":1})")));
  // The kind must be a string, but its value is not held to a fixed set, so an unfamiliar word
  // passes where the number 1 does not.
  EXPECT_TRUE(json::read<Report>(std::string(R"({"chatId":"c","kind":"tilt"})")));
}

TEST(DesignParams, RecordsAndTheirDefaults) {
  auto open = json::read<OpenParams>(std::string(R"({"chatId":"c"})"));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->canvas);
  EXPECT_FALSE(open->path);
  // An explicit null is not taken as a way of leaving the flag unset.
  EXPECT_FALSE(json::read<ConsoleParams>(std::string(R"({"chatId":"c","clear":null})")));
  auto exported = json::read<ExportParams>(std::string(R"({"chatId":"c","path":"p"})"));
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "missing field `base64`");
  // A width here must be a whole number: 1.5 is refused rather than rounded, unlike in the
  // viewport reader.
  EXPECT_FALSE(json::read<PreviewHtmlParams>(std::string(R"({"chatId":"c","html":"x","width":1.5})")));
  EXPECT_TRUE(json::read<PreviewHtmlParams>(std::string(R"({"chatId":"c","html":"x","width":200})")));
}

}  // namespace
}  // namespace tessarin::api::design
