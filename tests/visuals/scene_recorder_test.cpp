// The scene recorder: material clamps, positions, textures, the face adders'
// normals, the two per-draw limits, the borrow and a scene kept past its draw.
#include <gtest/gtest.h>

#include <cmath>

#include "scene_fixtures.hpp"

namespace tessarin::visuals {
namespace {

using testing::assets_of;
using testing::scene_of;

// The props are pasted in right after the at entry, so they must be empty or start with a comma.
Material material_of(const std::string& props) {
  auto result = scene_of("s:box { at = {0, 0, 0}" + props + " }");
  EXPECT_EQ(result.error, "") << props;
  // The check above does not stop the test, so a failed script reaches this line with no faces,
  // and front() on an empty vector is undefined.
  if (result.scene.faces.empty()) return {};
  return result.scene.faces.front().material;
}

TEST(SceneRecorder, MaterialPropsAreClampedInTheirOrder) {
  // The expected values are in the order roughness, metal, glow, glass, ior, dispersion.
  struct Case {
    const char* props;
    Material expected;
  };
  // Setting glass to true also caps roughness at 0.08: the default 0.55 and a given 0.9 both come
  // down to it, while 0 is only raised to the floor of 0.02. A number such as 0.5 sets glass and
  // leaves roughness at 0.55; a string or false counts as no glass. The last case passes the
  // limits of five props at once.
  std::vector<Case> cases{
      {"", {0.55f, 0, 0, 0, 1.5f, 0}},
      {", glass = true", {0.08f, 0, 0, 1, 1.5f, 0}},
      {", glass = true, roughness = 0", {0.02f, 0, 0, 1, 1.5f, 0}},
      {", glass = true, roughness = 0.9", {0.08f, 0, 0, 1, 1.5f, 0}},
      {", glass = 0.5", {0.55f, 0, 0, 0.5f, 1.5f, 0}},
      {", glass = 'yes'", {0.55f, 0, 0, 0, 1.5f, 0}},
      {", glass = false", {0.55f, 0, 0, 0, 1.5f, 0}},
      {", glow = 20, ior = 0, roughness = 0, dispersion = -1, metal = 2",
       {0.02f, 1, 8, 0, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(material_of(c.props), c.expected) << c.props;
  // In Lua 0/0 is NaN, and it comes through the clamp unchanged. It cannot be a row of the table
  // above, since NaN is not equal to itself.
  EXPECT_TRUE(std::isnan(material_of(", metal = 0/0").metal));
  EXPECT_EQ(scene_of("s:box { at = {0, 0, 0}, metal = {} }").error,
            "visual:2: bad value for 'metal' in 'Scene.box' (expected number, got table)");
}

TEST(SceneRecorder, PositionsAndTheirErrors) {
  struct Case {
    const char* at;
    Vec3 centre;
  };
  // Entries by position win over named ones, so {x = 1, 3} gives x = 3. Missing coordinates are 0
  // and a fourth entry is ignored.
  std::vector<Case> cases{{"{x = 1, y = 2, z = 3}", {1, 2, 3}},
                          {"{1, 2, 3, 4}", {1, 2, 3}},
                          {"{1, 2}", {1, 2, 0}},
                          {"{}", {0, 0, 0}},
                          {"{x = 1, 3}", {3, 0, 0}}};
  for (const auto& c : cases) {
    // Face 5 (+y) of a zero-sized box has its corners at the centre.
    auto result = scene_of(std::string("s:box { at = ") + c.at + ", size = 0 }");
    ASSERT_EQ(result.error, "") << c.at;
    EXPECT_EQ(result.scene.faces[4].positions[0], c.centre) << c.at;
  }
  EXPECT_EQ(scene_of("s:box { at = 'here' }").error, "visual:2: box at must be a {x, y, z} list");
  EXPECT_EQ(scene_of("s:box {}").error, "visual:2: box at must be a {x, y, z} list");
  // The number 1e39 is finite as a Lua double but beyond the largest float, about 3.4e38. It
  // becomes infinite on conversion and is caught when the vertex is checked.
  EXPECT_EQ(scene_of("s:box { at = {0, 0, 1e39} }").error, "visual:2: a scene vertex is NaN or infinite");
}

TEST(SceneRecorder, TexturesAreRecordedOnceByName) {
  // The files are passed with b.png first, while the error below lists a.png first, so the names
  // in the message are sorted.
  auto assets = assets_of({{"b.png", testing::png_header(2, 2)}, {"a.png", testing::png_header(2, 2)}});
  // Two solids name the same file. It is recorded once, and the faces of both hold index 0 into
  // asset_refs.
  auto result = scene_of("s:box { at = {0, 0, 0}, texture = 'a.png' } s:sphere { at = {2, 0, 0}, texture = 'a.png' }",
                         assets);
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.scene.asset_refs.size(), 1u);
  EXPECT_EQ(result.scene.asset_refs[0].key, "asset:a.png");
  for (const Face& face : result.scene.faces) EXPECT_EQ(face.texture, 0u);
  EXPECT_EQ(scene_of("s:box { at = {0, 0, 0}, texture = 'c.png' }", assets).error,
            "visual:2: no asset named 'c.png' (this visual has a.png, b.png)");
  EXPECT_EQ(scene_of("s:box { at = {0, 0, 0}, texture = 'c.png' }").error,
            "visual:2: no asset named 'c.png' (pass files in show_visual's assets)");
}

TEST(SceneFaceAdders, NormalsHintsAndPolygons) {
  Scene scene;
  Color color;
  // Four equal points span no area, so no normal can be computed from them. The adder falls back
  // to straight up, and a hint that points down turns it over.
  Vec3 point[4] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  ASSERT_TRUE(push_face(scene, point, color, std::nullopt, false));
  EXPECT_EQ(scene.faces.back().normal, (Vec3{0, 1, 0}));
  ASSERT_TRUE(push_face(scene, point, color, Vec3{0, -1, 0}, false));
  EXPECT_EQ(scene.faces.back().normal, (Vec3{0, -1, 0}));

  // Counter-clockwise seen from +z: the normal points to +z; a hint only picks the side.
  Vec3 triangle[3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
  ASSERT_TRUE(push_face(scene, triangle, color, Vec3{0.1f, 0.1f, 5}, true));
  EXPECT_EQ(scene.faces.back().normal, (Vec3{0, 0, 1}));
  // A face has four slots for corners, and count tells how many are in use; code that reads the
  // fourth must look at count first.
  EXPECT_EQ(scene.faces.back().count, 3);
  EXPECT_EQ(scene.faces.back().positions[3], (Vec3{0, 0, 0}));
  EXPECT_TRUE(scene.faces.back().double_sided);

  // Vertex normals are brought to length 1, so (0, 0, 2) becomes (0, 0, 1). One of zero length
  // cannot be scaled and becomes straight up.
  Vec3 normals[3] = {{0, 0, 2}, {0, 0, 0}, {3, 0, 0}};
  ASSERT_TRUE(push_smooth_face(scene, triangle, normals, color));
  // This refers to data inside scene.faces, which may move when a face is added, so it must not be
  // used after the polygons below are pushed.
  const auto& smooth = *scene.faces.back().vertex_normals;
  EXPECT_EQ(smooth[0], (Vec3{0, 0, 1}));
  EXPECT_EQ(smooth[1], (Vec3{0, 1, 0}));
  EXPECT_EQ(smooth[2], (Vec3{1, 0, 0}));
  EXPECT_FALSE(scene.faces.back().double_sided);

  std::size_t before = scene.faces.size();
  Vec3 hexagon[6] = {{1, 0, 0}, {0.5f, 0, 1}, {-0.5f, 0, 1}, {-1, 0, 0}, {-0.5f, 0, -1}, {0.5f, 0, -1}};
  // Fewer than three points is not an error: the call succeeds and adds nothing.
  ASSERT_TRUE(push_polygon(scene, std::span<const Vec3>(hexagon, 2), color, std::nullopt, false));
  EXPECT_EQ(scene.faces.size(), before);
  // A polygon of n corners is split into n - 2 triangles that share its first corner, so six
  // corners make four faces and the last still starts at hexagon[0].
  ASSERT_TRUE(push_polygon(scene, hexagon, color, std::nullopt, false));
  EXPECT_EQ(scene.faces.size(), before + 4);
  EXPECT_EQ(scene.faces.back().positions[0], hexagon[0]);
}

TEST(SceneFaceAdders, TheFaceLimitComesBeforeTheFiniteCheck) {
  Scene scene;
  // Starts one face short of the limit, so that one call can fill the scene.
  scene.faces.resize(max_scene_faces - 1);
  Vec3 good[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  Vec3 bad[3] = {{NAN, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // There is still room for one face, so the NaN is what gets reported. The refused face is not
  // stored, which leaves the last place for the good one.
  EXPECT_EQ(push_face(scene, bad, Color{}, std::nullopt, false).error(), "a scene vertex is NaN or infinite");
  EXPECT_TRUE(push_face(scene, good, Color{}, std::nullopt, false));
  EXPECT_EQ(scene.faces.size(), max_scene_faces);
  // Now the scene is full, and the same bad triangle is refused for the limit instead. This shows
  // that the limit is checked first.
  EXPECT_EQ(push_face(scene, bad, Color{}, std::nullopt, false).error(), "a scene draws at most 500000 faces");
}

TEST(SceneRecorder, TwentyThousandMarksTogether) {
  // Points and lines share one count: 19999 points and one line make exactly 20000, which is still
  // allowed.
  auto at_limit = scene_of("for i = 1, 19999 do s:point({0, 0, 0}) end s:line({0, 0, 0}, {1, 0, 0})");
  ASSERT_EQ(at_limit.error, "");
  EXPECT_EQ(at_limit.scene.points.size() + at_limit.scene.lines.size(), 20000u);
  for (const char* extra : {"s:line({0, 0, 0}, {1, 0, 0})", "s:point({0, 0, 0})", "s:label({0, 0, 0}, 'x')",
                            "s:sprite({0, 0, 0})", "s:grid()", "s:axes()"}) {
    auto over = scene_of(std::string("for i = 1, 10000 do s:point({0, 0, 0}) s:sprite({0, 0, 0}) end\n") + extra);
    EXPECT_EQ(over.error, "visual:3: a scene draws at most 20000 lines, points, and labels") << extra;
  }
  // A path stops part-way and keeps the segments before the limit.
  auto path = scene_of(
      "for i = 1, 19995 do s:point({0, 0, 0}) end local p = {} for i = 1, 10 do p[i] = {i, 0, 0} end s:path(p)");
  // Ten points make nine segments, and 19995 + 9 = 20004. Five segments fit, and the sixth is the
  // one that is refused.
  EXPECT_EQ(path.error, "visual:2: a scene draws at most 20000 lines, points, and labels");
}

TEST(SceneRecorder, BindingRefusesMissingReceiversReentryAndKeptScenes) {
  // Called with a dot, the props table lands where the scene should be, so the error is about
  // argument 1 and reminds the caller to use a colon.
  EXPECT_EQ(scene_of("s.box { at = {0, 0, 0} }").error,
            "visual:2: bad argument #1 to 'Scene.box' (expected userdata of type 'Scene' (call methods with ':'))");
  EXPECT_EQ(scene_of("s:box()").error, "visual:2: bad argument #2 to 'Scene.box' (expected table, got no value)");
  // The surface calls f while it is still using the scene, so a draw call from inside f is refused
  // rather than changing the scene half-way through.
  EXPECT_EQ(scene_of("s:surface { f = function(x, z) s:box { at = {0, 0, 0} } return 0 end }").error,
            "visual:2: Scene.box: the scene is already in use by a method call");
  EXPECT_EQ(scene_of("s.time = 1").error, "visual:2: Scene fields are read-only");
  auto time = scene_of("assert(s.time == 0 and t == 0) s:point({0, 0, 0})");
  EXPECT_EQ(time.error, "");
  // The second draw uses the scene the first one kept.
  EXPECT_EQ(scene_of("if kept then kept:box { at = {0, 0, 0} } end kept = s s:point({0, 0, 0})", nullptr, 2).error,
            "visual:2: Scene.box: this scene belongs to a draw that has returned");
}

}  // namespace
}  // namespace tessarin::visuals
