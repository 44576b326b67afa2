// What the test run checks of a scene: visible geometry from the node's
// camera, the image header probe, and the scene and shader texture texts.
#include <gtest/gtest.h>

#include <numbers>

#include "scene_fixtures.hpp"
#include "visuals/images/image_probe.hpp"

namespace tessarin::visuals {
namespace {

using testing::assets_of;

TEST(SceneVisibility, SingleSidedFacesFaceTheCamera) {
  Scene scene;
  // A scene with nothing in it has no visible geometry.
  EXPECT_FALSE(scene_has_visible_geometry(scene, 0, 0));
  // A triangle in the plane x = 0 whose normal points along -x.
  Vec3 triangle[3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
  // The corner order agrees with the normal passed in: (0,0,1) x (0,1,0) = (-1,0,0). The next
  // check makes sure that the stored normal is this one, since the visibility results below depend
  // on it.
  ASSERT_TRUE(push_face(scene, triangle, Color{}, Vec3{-1, 0, 0}, false));
  ASSERT_EQ(scene.faces[0].normal, (Vec3{-1, 0, 0}));
  const float half_pi = std::numbers::pi_v<float> / 2;
  // At +pi/2 the camera looks at the back of the face, which does not count; at -pi/2 it looks at
  // the front.
  EXPECT_FALSE(scene_has_visible_geometry(scene, half_pi, 0));
  EXPECT_TRUE(scene_has_visible_geometry(scene, -half_pi, 0));
  // The same face seen from the same side as in the refused case now counts, so only the flag
  // makes the difference.
  scene.faces[0].double_sided = true;
  EXPECT_TRUE(scene_has_visible_geometry(scene, half_pi, 0));

  Scene marks;
  marks.lines.push_back(SceneLine{{NAN, 0, 0}, {NAN, 0, 0}, Color{}, 1});
  EXPECT_FALSE(scene_has_visible_geometry(marks, 0, 0));  // every x is NaN
  // One finite point is enough, even beside a line that cannot be drawn.
  marks.points.push_back(ScenePoint{{1, 1, 1}, Color{}, 3, std::nullopt});
  EXPECT_TRUE(scene_has_visible_geometry(marks, 0, 0));
}

TEST(ImageProbe, FormatsAndSizeEdges) {
  using testing::hdr_header;
  using testing::jpeg_header;
  using testing::png_header;
  using testing::webp_header;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // "WxH" or the message
  };
  // Limits are inclusive and come in pairs. 8192 x 2048 and 4096 x 4096 are both exactly
  // 16,777,216 pixels and pass, while 4097 x 4096 is 4096 pixels over. 8193 x 10 is small in area
  // but fails on its side. HDR has half the pixel limit, so 4096 x 4096, fine as a PNG, is refused
  // there.
  std::vector<Case> cases{
      {"png", png_header(640, 480), "640x480"},
      {"png at the side limit", png_header(8192, 2048), "8192x2048"},
      {"png too wide", png_header(8193, 10), "a 8193x10 image; sides run 1 to 8192 pixels"},
      {"png at the pixel limit", png_header(4096, 4096), "4096x4096"},
      {"png over the pixel limit", png_header(4097, 4096), "a 4097x4096 image; at most 16777216 pixels"},
      {"jpeg", jpeg_header(300, 200), "300x200"},
      {"jpeg over the pixel limit", jpeg_header(5000, 4000), "a 5000x4000 image; at most 16777216 pixels"},
      {"hdr at its limit", hdr_header(4096, 2048), "4096x2048"},
      {"hdr over its limit", hdr_header(4096, 4096), "a 4096x4096 image; at most 8388608 pixels for HDR"},
      {"webp", webp_header(100, 50), "100x50"},
      {"webp too tall", webp_header(16, 9000), "a 16x9000 image; sides run 1 to 8192 pixels"},
      {"text", "hello, world", "not a PNG, JPEG, WebP, or Radiance HDR image"},
      {"empty", "", "not a PNG, JPEG, WebP, or Radiance HDR image"},
      {"gif", "GIF89a\x01\x00\x01\x00", "unreadable image: GIF images are not supported"},
  };
  for (const auto& c : cases) {
    auto probed = probe_image_asset(c.bytes);
    // Size and refusal are folded into one string, so a single comparison covers both outcomes.
    std::string got = probed ? std::to_string(probed->width) + "x" + std::to_string(probed->height) : probed.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A cut header is the decoder's refusal.
  auto cut = probe_image_asset(png_header(10, 10).substr(0, 12));
  // Twelve bytes hold the PNG signature and the chunk length but not the chunk name or the size.
  // Only the prefix is compared because the rest is the decoder's wording.
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("unreadable image: ")) << cut.error();
}

// Reduces a run to one line of text, either the error or the node count. Each call gets a new
// ModelCache, so cases share none.
std::string outcome(const std::string& script, AssetTable assets = nullptr) {
  auto report = run_visual(script, 7, std::move(assets), std::make_shared<ModelCache>(), testing::frozen_clock());
  if (!report) return "error: " + report.error();
  return "nodes " + std::to_string(report->nodes);
}

// The body stays on the script's first line, so its errors are reported at visual:1.
std::string scene_script(const std::string& body) {
  return "return ui.scene { height = 200, draw = function(s) " + body + " end }";
}

TEST(TestRunScenes, EveryScenesDrawIsCheckedOnce) {
  // Every case gets all three files, two of them unusable as images. The cases that pass show that
  // a bad asset matters only when the script uses it.
  auto assets = assets_of({{"ok.png", testing::png_header(64, 64)},
                           {"wide.png", testing::png_header(8193, 10)},
                           {"notes.txt", "plain text"}});
  const std::string nothing =
      "error: a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, s:line, s:point, s:model, "
      "s:sprite)";
  struct Case {
    std::string script;
    std::string expected;
  };
  // A grid or a sprite without an asset counts as geometry; an environment alone does not. Boxes
  // and points inside a draw are not nodes, so a lone scene gives 1, and a column with a scene and
  // a button gives 3.
  std::vector<Case> cases{
      {scene_script("s:box { at = {0, 0, 0}, texture = 'ok.png' }"), "nodes 1"},
      {scene_script(""), nothing},
      {scene_script("s:environment { asset = 'ok.png' }"), nothing},
      {scene_script("s:sprite { 0, 1, 0 }"), "nodes 1"},
      {scene_script("s:grid()"), "nodes 1"},
      {scene_script("s:box { at = {0, 0, 0}, texture = 'wide.png' }"),
       "error: in a scene draw: wide.png: a 8193x10 image; sides run 1 to 8192 pixels"},
      {scene_script("s:sprite({0, 0, 0}, { asset = 'notes.txt' })"),
       "error: in a scene draw: notes.txt: not a PNG, JPEG, WebP, or Radiance HDR image"},
      {scene_script("s:box {}"), "error: in a scene draw: visual:1: box at must be a {x, y, z} list"},
      {"return ui.column { ui.scene { height = 100, draw = function(s) s:point({0,0,0}) end }, "
       "ui.button { label = 'Go', on_click = function() end } }",
       "nodes 3"},
      {"return ui.shader { height = 100, code = 'void mainImage(out vec4 c, in vec2 p) { c = vec4(1.0); }', "
       "textures = { 'notes.txt' } }",
       "error: shader textures: 'notes.txt': not a PNG, JPEG, WebP, or Radiance HDR image"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.script, assets), c.expected) << c.script;
}

TEST(TestRunScenes, AfterAProbeTheSceneIsDrawnAgain) {
  // The first draw adds a box and passes. Pressing the button sets st.broken, and the next draw
  // adds nothing, so the error can only appear if the scene is drawn again after the press. The
  // prefix names the button by its label.
  std::string script =
      "local st = ui.state { broken = false } return function() return ui.column { "
      "ui.button { label = 'Break', on_click = function() st.broken = true end }, "
      "ui.scene { height = 100, draw = function(s) if not st.broken then s:box { at = {0, 0, 0} } end end } } end";
  EXPECT_EQ(outcome(script),
            "error: after pressing 'Break': a scene draw added no geometry (use s:box, s:sphere, s:surface, s:mesh, "
            "s:line, s:point, s:model, s:sprite)");
}

}  // namespace
}  // namespace tessarin::visuals
