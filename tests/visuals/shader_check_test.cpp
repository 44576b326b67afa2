// The GLSL check of shader passes: sizes, the prelude and wrapper, line
// mapping, inputs, precision lines, the bounded checker child, and the test
// run's order of buffers, main pass and textures.
#include <gtest/gtest.h>

#include <algorithm>

#include "scene_fixtures.hpp"
#include "visuals/shaders/shader_check.hpp"

namespace tessarin::visuals {
namespace {

// The pass never declares iTime, so it compiles only with the prelude in front of it. It holds no
// line break and no double closing bracket, so it also fits inside a Lua long string below.
const std::string good = "void mainImage(out vec4 fragColor, in vec2 fragCoord) { fragColor = vec4(iTime); }";

// Folds success and failure into one string, so a case compares a single value. No cache is
// passed, so an earlier result can't answer for a later case.
std::string check(const std::string& pass, const std::vector<std::string>& inputs = {}) {
  auto checked = check_shader_pass(pass, inputs, nullptr, {.clock = rt::system_clock()});
  return checked ? "ok" : checked.error();
}

TEST(ShaderCheck, ThePreludeIsTheRenderersContract) {
  // The exact size pins the prelude's text: an edit that changes its length fails here. Its line
  // breaks matter too, because error lines are counted from the start of the script's pass, after
  // the head.
  EXPECT_EQ(shader_prelude.size(), 1701u);
  EXPECT_EQ(std::count(shader_prelude.begin(), shader_prelude.end(), '\n'), 34);
  EXPECT_EQ(shader_entry_wrapper.size(), 127u);
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("in" + std::to_string(i));
  std::string head = shader_head(twenty);
  // Each input takes one define line up to the sixteenth; the last four of the twenty add nothing.
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 34 + 16);
  // Four inputs share a vector: in5 is at index 5 / 4 = 1, and component 5 % 4 = 1 is y.
  EXPECT_NE(head.find("#define in5 (tessarin_inputs[1].y)\n"), std::string::npos);
  EXPECT_EQ(head.find("in16"), std::string::npos);
}

TEST(ShaderCheck, PassesAndTheirMessages) {
  std::string comment_only = "// mainImage\nvoid other() {}\nvoid more() {}";
  // Spaces fill what is left after the good pass and one line break, so the total is exactly
  // max_shader_bytes and one more space goes over.
  std::string exact(max_shader_bytes - good.size() - 1, ' ');
  exact = good + "\n" + exact;
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("in" + std::to_string(i));
  struct Case {
    std::string name;
    std::string pass;
    std::vector<std::string> inputs;
    std::string expected;  // "ok" or the message's start
  };
  std::vector<Case> cases{
      {"a good pass", good, {}, "ok"},
      {"exactly 65536 bytes", exact, {}, "ok"},
      {"one byte more", exact + " ", {}, "a shader is at most 65536 bytes"},
      {"no mainImage", "void main() {}", {}, "a shader defines void mainImage(out vec4 fragColor, in vec2 fragCoord)"},
      {"mainImage only in a comment: the wrapper's call on line N + 3", comment_only, {}, "shader line 6: "},
      {"an error on the first line", "void mainImage(out vec4 c, in vec2 p) { c = nope; }", {}, "shader line 1: "},
      {"the first line with inputs", "void mainImage(out vec4 c, in vec2 p) { c = nope; }", twenty, "shader line 1: "},
      {"precision lines are blank and keep the numbering",
       "precision mediump float;\n  precision highp int;\n\n\nvoid mainImage(out vec4 c, in vec2 p) { c = nope; }", {},
       "shader line 5: "},
      {"CRLF line ends", "\r\n\r\nvoid mainImage(out vec4 c, in vec2 p) { c = nope; }\r\n", {}, "shader line 3: "},
      {"its own main", good + "\nvoid main() {}", {}, "shader line "},
      {"the 16th input is usable", "void mainImage(out vec4 c, in vec2 p) { c = vec4(in15); }", twenty, "ok"},
      {"the 17th is undeclared", "void mainImage(out vec4 c, in vec2 p) {\n c = vec4(in16); }", twenty,
       "shader line 2: "},
      {"an input define in error is the head's", "void mainImage(out vec4 c, in vec2 p) { c = vec4(0); }",
       {"1x"}, "shader: "},
      {"textures and channels", "void mainImage(out vec4 c, in vec2 p) { c = texture(iTexture0, p) + "
                                "texture(iChannel1, p) + texture(iNoise, p) + iMouse + iCamera; }",
       {}, "ok"},
  };
  for (const auto& c : cases) {
    std::string got = check(c.pass, c.inputs);
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      // Only the start is compared, because the rest is the GLSL compiler's wording.
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    }
  }
  EXPECT_NE(check("void mainImage(out vec4 c, in vec2 p) { c = nope; }").find("nope"), std::string::npos);
}

TEST(ShaderCheck, ARunawayPreprocessorIsContained) {
  // Each macro doubles the one before: about 2^40 tokens if expanded.
  std::string pass;
  pass += "#define A0 1.0\n";
  // A1 is A0+A0, A2 is A1+A1, and so on, so a few short lines stand for 2^40 copies of A0.
  for (int i = 1; i <= 40; ++i) pass += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + "+A" +
                                        std::to_string(i - 1) + "\n";
  pass += "void mainImage(out vec4 c, in vec2 p) { c = vec4(A40); }\n";
  ShaderCheckLimits limits{.clock = rt::system_clock()};
  // The wall limit is twenty times the CPU limit, which leaves a busy computer time to reach the
  // CPU or memory limit.
  limits.cpu_time = std::chrono::milliseconds(1000);
  limits.wall_time = std::chrono::milliseconds(20000);
  limits.memory_bytes = 256u * 1024 * 1024;
  auto checked = check_shader_pass(pass, {}, nullptr, limits);
  ASSERT_FALSE(checked);
  // The message is compared only up to the name of the resource, since any of the limits may be
  // reached first.
  EXPECT_TRUE(checked.error().starts_with("shader: the shader check ran out of")) << checked.error();
}

TEST(ShaderCheck, EachDistinctPassIsCheckedOncePerRun) {
  ShaderCheckCache cache;
  ShaderCheckLimits missing{.clock = rt::system_clock()};
  // A checker that can't start makes every real check fail, so a success with these limits can
  // only come from the cache.
  missing.program = "/nonexistent/tessarin-shader-check";
  EXPECT_TRUE(check_shader_pass(good, {}, &cache, {.clock = rt::system_clock()}).has_value());
  // Found in the cache: the checker is not started again.
  EXPECT_TRUE(check_shader_pass(good, {}, &cache, missing).has_value());
  // One more space makes a different pass, so the cached result doesn't apply.
  auto never_checked = check_shader_pass(good + " ", {}, &cache, missing);
  ASSERT_FALSE(never_checked);
  EXPECT_TRUE(never_checked.error().starts_with("shader: the shader check could not start"));
  // Only the checked pass is stored; the failed start leaves no entry.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(TestRunShaders, BuffersThenTheMainPassThenTextures) {
  // One asset has an image header and the other is plain text, which gives the texture cases a
  // usable file and an unusable one.
  auto assets = testing::assets_of({{"rock.png", testing::png_header(64, 64)}, {"notes.txt", "text"}});
  auto run = [&](const std::string& props) {
    std::string script = "return ui.shader { height = 100, " + props + " }";
    auto report = run_visual(script, 7, assets, std::make_shared<ModelCache>(), testing::frozen_clock());
    return report ? std::string("ok") : report.error();
  };
  std::string ok = "[[" + good + "]]";
  std::string bad = "[[void mainImage(out vec4 c, in vec2 p) { c = nope; }]]";
  EXPECT_EQ(run("code = " + ok + ", buffers = { " + ok + " }, textures = { 'rock.png' }"), "ok");
  // The main pass is bad as well, yet the second buffer is named: buffers are checked first and
  // counted from 1.
  EXPECT_TRUE(run("code = " + bad + ", buffers = { " + ok + ", " + bad + " }").starts_with("in shader buffer 2: shader line 1: "));
  EXPECT_TRUE(run("code = " + bad).starts_with("shader line 1: "));
  EXPECT_EQ(run("code = [[void mainImage(out vec4 c, in vec2 p) { c = vec4(speed); }]], inputs = { speed = 1 }"), "ok");
  // The message lists the assets by name, not in the order they were given.
  EXPECT_EQ(run("code = " + ok + ", textures = { 'none.png' }"),
            "shader textures: no asset named 'none.png' (this visual has notes.txt, rock.png)");
  EXPECT_EQ(run("code = " + ok + ", textures = { 'notes.txt' }"),
            "shader textures: 'notes.txt': not a PNG, JPEG, WebP, or Radiance HDR image");
}

}  // namespace
}  // namespace tessarin::visuals
