// The solids: box, cylinder, sphere, surface and mesh: face counts, corners,
// normals, uvs, textures and their errors.
#include <gtest/gtest.h>

#include <cmath>

#include "scene_fixtures.hpp"

namespace tessarin::visuals {
namespace {

using testing::assets_of;
using testing::scene_of;

// The lines count is 0 unless given, so cases for solids need only the number of faces.
struct CountCase {
  const char* body;
  std::size_t faces;
  std::size_t lines = 0;
};

// For surfaces the count is detail squared: 32 by default, held between 2 and 120. With wire they
// give lines and no faces, and wire = 0 does the same because 0 is true in Lua. A mesh quad stays
// one face without uvs and becomes two triangles with them. A grid has at most 200 cells a side,
// hence 2 * 201 = 402 lines, and at least one, hence 4.
TEST(SceneSolids, FaceCounts) {
  // A cylinder of n sides has n side faces and two caps of n - 2 triangles: 24 + 2 * 22 = 68 by
  // default. Its detail is held between 6 and 64, so 3 gives 6 + 8 = 14 and 1000 gives 64 + 124 =
  // 188. A sphere has n rings of 2n faces, with n from 6 to 48 and 18 by default: 18 * 36 = 648.
  std::vector<CountCase> cases{
      {"s:box { at = {0, 0, 0} }", 6},
      {"s:cylinder { at = {0, 0, 0} }", 68},
      {"s:cylinder { at = {0, 0, 0}, detail = 3 }", 14},
      {"s:cylinder { at = {0, 0, 0}, detail = 1000 }", 188},
      {"s:sphere { at = {0, 0, 0} }", 648},
      {"s:sphere { at = {0, 0, 0}, detail = 2 }", 72},
      {"s:sphere { at = {0, 0, 0}, detail = 100 }", 4608},
      {"s:surface { f = function(x, z) return x * z end }", 1024},
      {"s:surface { f = function(x, z) return 0 end, detail = 1 }", 4},
      {"s:surface { f = function(x, z) return 0 end, detail = 500 }", 14400},
      {"s:surface { values = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, wire = true }", 0, 8},
      {"s:surface { values = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, wire = 0 }", 0, 8},
      {"s:mesh { vertices = {{0,0,0}, {1,0,0}, {1,1,0}, {0,1,0}}, faces = {{1, 2, 3, 4}} }", 1},
      {"s:mesh { vertices = {{0,0,0}, {1,0,0}, {1,1,0}, {0,1,0}}, uvs = {{0, 0}}, faces = {{1, 2, 3, 4}} }", 2},
      {"s:mesh { vertices = {{0,0,0}, {1,0,0}}, faces = {{1, 2}} }", 0},
      {"s:grid()", 0, 22},
      {"s:grid { size = 10, step = 3 }", 0, 8},
      {"s:grid { size = 1000, step = 0.5 }", 0, 402},
      {"s:grid { size = 0 }", 0, 4},
      {"s:axes()", 0, 3},
  };
  for (const auto& c : cases) {
    auto result = scene_of(c.body);
    ASSERT_EQ(result.error, "") << c.body;
    EXPECT_EQ(result.scene.faces.size(), c.faces) << c.body;
    EXPECT_EQ(result.scene.lines.size(), c.lines) << c.body;
  }
}

TEST(SceneSolids, TheBoxsSidesInOrder) {
  auto result = scene_of("s:box { at = {0, 0, 0} }");
  ASSERT_EQ(result.error, "");
  const auto& faces = result.scene.faces;
  // The order is +z, -z, +x, -x, +y, -y. Other tests pick a side by its index, so changing the
  // order breaks them too.
  std::vector<Vec3> normals{{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(faces[i].normal, normals[i]) << i;
    EXPECT_EQ(faces[i].count, 4);
    EXPECT_FALSE(faces[i].double_sided);
    EXPECT_EQ(*faces[i].uvs, (std::array<Vec2, 4>{{{0, 1}, {1, 1}, {1, 0}, {0, 0}}}));
  }
  // Each side starts at its lower left corner as seen from outside. For the back side that is at
  // +x, since left and right swap when seen from behind. The first uv there is (0, 1), so v grows
  // downwards.
  EXPECT_EQ(faces[0].positions[0], (Vec3{-0.5f, -0.5f, 0.5f}));
  EXPECT_EQ(faces[1].positions[0], (Vec3{0.5f, -0.5f, -0.5f}));

  // A flat box: its zero-area sides point up, the bottom one down by its hint.
  auto flat = scene_of("s:box { at = {0, 0, 0}, size = {1, 2} }");
  ASSERT_EQ(flat.error, "");
  EXPECT_EQ(flat.scene.faces[0].normal, (Vec3{0, 0, 1}));
  EXPECT_EQ(flat.scene.faces[2].normal, (Vec3{0, 1, 0}));
  EXPECT_EQ(flat.scene.faces[5].normal, (Vec3{0, -1, 0}));
  // A single number sizes all three axes, and the corner lies half of it from the centre. The
  // string '2' is not turned into a number.
  EXPECT_EQ(scene_of("s:box { at = {0, 0, 0}, size = 2 }").scene.faces[0].positions[2], (Vec3{1, 1, 1}));
  EXPECT_EQ(scene_of("s:box { at = {0, 0, 0}, size = '2' }").error, "visual:2: box size must be a {x, y, z} list");
}

TEST(SceneSolids, CylinderCapsSidesAndTexture) {
  auto assets = assets_of({{"wood.png", testing::png_header(4, 4)}});
  // The negative height makes the cylinder grow down from at, while the negative radius counts as
  // 1. The texture is given to see which faces receive it.
  auto result = scene_of("s:cylinder { at = {0, 0, 0}, height = -2, radius = -1, texture = 'wood.png' }", assets);
  ASSERT_EQ(result.error, "");
  const auto& faces = result.scene.faces;
  ASSERT_EQ(faces.size(), 68u);
  // The first 24 faces are the sides. They alone carry the texture, and it goes once round, so
  // each side takes 1/24 of its width.
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(faces[i].texture, 0u);
    EXPECT_TRUE(faces[i].vertex_normals.has_value());
  }
  EXPECT_NEAR(faces[0].positions[0][0], 1, 1e-6);  // radius 1
  EXPECT_EQ((*faces[0].uvs)[0], (Vec2{0, 1}));
  EXPECT_NEAR((*faces[0].uvs)[1][0], 1.0f / 24, 1e-6);
  // The caps follow as two runs of 22 triangles: 24 to 45 for the far end and 46 to 67 for the
  // base.
  for (std::size_t i = 24; i < 68; ++i) EXPECT_FALSE(faces[i].texture.has_value()) << i;
  // The far cap lies at y = -2 and faces down; the base faces up.
  EXPECT_EQ(faces[24].positions[0][1], -2);
  EXPECT_NEAR(faces[24].normal[1], -1, 1e-6);
  EXPECT_EQ(faces[46].positions[0][1], 0);
  EXPECT_NEAR(faces[46].normal[1], 1, 1e-6);
  EXPECT_FALSE(result.scene.texture.has_value());
  // A low detail such as 3 is raised to the minimum, but a negative one is refused before any
  // clamping because it does not fit an unsigned integer.
  EXPECT_EQ(scene_of("s:cylinder { at = {0, 0, 0}, detail = -1 }").error,
            "visual:2: bad value for 'detail' in 'Scene.cylinder' (expected unsigned integer, got number)");
  EXPECT_EQ(scene_of("s:cylinder {}").error, "visual:2: cylinder at must be a {x, y, z} list");
}

TEST(SceneSolids, SphereRingsRunFromPoleToPole) {
  // Detail 6 gives six rings of twelve faces, 72 in all. The radius counts as 2, so with the
  // centre at y = 1 the poles are at 3 and -1.
  auto result = scene_of("s:sphere { at = {0, 1, 0}, radius = -2, detail = 6 }");
  ASSERT_EQ(result.error, "");
  const auto& faces = result.scene.faces;
  ASSERT_EQ(faces.size(), 72u);
  // In the first ring the faces meet at the pole, so they are triangles, as is the very last face.
  // Face 12 opens the second ring and has four corners.
  for (std::size_t j = 0; j < 12; ++j) {
    EXPECT_EQ(faces[j].count, 3);
    EXPECT_NEAR(faces[j].positions[0][1], 3, 1e-5);  // the top pole
  }
  EXPECT_EQ(faces[12].count, 4);
  EXPECT_EQ(faces.back().count, 3);
  EXPECT_NEAR(faces.back().positions[2][1], -1, 1e-5);  // the bottom pole
  EXPECT_EQ(scene_of("s:sphere {}").error, "visual:2: sphere at must be a {x, y, z} list");
}

TEST(SceneSolids, SurfaceFromValues) {
  // Each inner list is a row along z and its entries run along x, both from -1 to 1, so the value
  // 1 in the first row stands at x = 1, z = -1.
  auto result = scene_of("s:surface { values = {{0, 1}, {2, 3}}, colors = {'chart1', 'chart3'} }");
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.scene.faces.size(), 1u);
  const Face& face = result.scene.faces[0];
  EXPECT_EQ(face.positions[0], (Vec3{-1, 0, -1}));
  EXPECT_EQ(face.positions[1], (Vec3{1, 1, -1}));
  EXPECT_EQ(face.positions[2], (Vec3{1, 3, 1}));
  EXPECT_EQ(face.positions[3], (Vec3{-1, 2, 1}));
  EXPECT_GT(face.normal[1], 0);
  EXPECT_TRUE(face.double_sided);
  EXPECT_EQ(*face.uvs, (std::array<Vec2, 4>{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}));
  EXPECT_EQ(face.color.token, ThemeToken::chart(0));
  EXPECT_EQ(face.color.mix, ThemeToken::chart(2));
  // The colour follows the mean height of the corners within the range of values: (0 + 1 + 2 + 3)
  // / 4 = 1.5, which is half of 3.
  EXPECT_FLOAT_EQ(face.color.t, 0.5f);

  // The entry past the shortest row is not drawn but widens the range: t = (3 - 1) / 4.
  auto ragged = scene_of("s:surface { values = {{1, 2, 3}, {4, 5}}, colors = {'chart1', 'chart2'} }");
  ASSERT_EQ(ragged.error, "");
  ASSERT_EQ(ragged.scene.faces.size(), 1u);
  EXPECT_FLOAT_EQ(ragged.scene.faces[0].color.t, 0.5f);
  // With all heights equal the range is 0 and there is nothing to divide by, so t is 0 and the
  // first colour is used.
  auto flat = scene_of("s:surface { values = {{2, 2}, {2, 2}}, colors = {'chart1', 'chart2'} }");
  EXPECT_EQ(flat.scene.faces[0].color.t, 0);
  // An empty colors list counts as none given, so the face takes the default accent.
  EXPECT_EQ(scene_of("s:surface { values = {{0, 0}, {0, 0}}, colors = {} }").scene.faces[0].color,
            Color::of(ThemeToken{ThemeToken::Kind::Accent, 0}));
  EXPECT_EQ(scene_of("s:surface { values = {{0, 0}, {0, 0}}, color = '#ff0000' }").scene.faces[0].color.token,
            ThemeToken::rgb(0xff0000));
  // Checks only that the script fails, not with which message.
  EXPECT_NE(scene_of("s:surface { values = {{0, 0}, {0, 0}}, colors = {'#ff0000'} }").error, "");
}

TEST(SceneSolids, SurfaceErrorsAndTheFunction) {
  EXPECT_EQ(scene_of("s:surface { values = {{1, 2}} }").error, "visual:2: scene:surface needs at least a 2x2 grid");
  EXPECT_EQ(scene_of("s:surface { values = {} }").error, "visual:2: scene:surface needs at least a 2x2 grid");
  EXPECT_EQ(scene_of("s:surface {}").error, "visual:2: scene:surface needs f = function(x, z) or values");
  // values wins: f is never called.
  EXPECT_EQ(scene_of("s:surface { values = {{0, 0}, {0, 0}}, f = function() error('called') end }").error, "");
  // An error inside f ends the draw with f's own error and line.
  EXPECT_EQ(scene_of("s:surface { f = function(x, z)\nerror('bad height')\nend }").error, "visual:3: bad height");
  // The default of 32 cells a side has 33 * 33 = 1089 grid points, and f runs once for each. The
  // assert can follow directly, because the sampling is done before s:surface returns.
  auto samples = scene_of("local n = 0 s:surface { f = function(x, z) n = n + 1 return 0 end } assert(n == 1089)");
  EXPECT_EQ(samples.error, "");
}

TEST(SceneSolids, MeshFacesFollowTheirIndices) {
  // Since uvs are given, the quad 1, 2, 3, 4 is split into 1, 2, 3 and 1, 3, 4. The second corner
  // of the second face is therefore vertex 3, at (1, 1, 0). The uv list is shorter than the vertex
  // list, and vertices past its end get (0, 0).
  auto result = scene_of(
      "s:mesh { vertices = {{0,0,0}, {1,0,0}, {1,1,0}, {0,1,0}}, uvs = {{0, 0}, {1, 0}}, faces = {{1, 2, 3, 4}} }");
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.scene.faces.size(), 2u);
  EXPECT_EQ(result.scene.faces[0].normal, (Vec3{0, 0, 1}));
  EXPECT_EQ(result.scene.faces[1].positions[1], (Vec3{1, 1, 0}));
  EXPECT_EQ((*result.scene.faces[1].uvs)[1], (Vec2{0, 0}));  // vertex 3 has no uv
  EXPECT_EQ((*result.scene.faces[0].uvs)[1], (Vec2{1, 0}));
  // Indices count from 1 as in Lua, so with eight vertices both 9 and 0 are just outside the
  // range, one at each end.
  std::string eight = "vertices = {{0,0,0},{1,0,0},{1,1,0},{0,1,0},{0,0,1},{1,0,1},{1,1,1},{0,1,1}}";
  EXPECT_EQ(scene_of("s:mesh { " + eight + ", faces = {{1, 2, 9}} }").error,
            "visual:2: mesh face index 9 is out of range");
  EXPECT_EQ(scene_of("s:mesh { " + eight + ", faces = {{0, 1, 2}} }").error,
            "visual:2: mesh face index 0 is out of range");
  // The vertices are checked even though no face uses them.
  EXPECT_EQ(scene_of("s:mesh { vertices = {1}, faces = {} }").error, "visual:2: mesh vertex must be a {x, y, z} list");
}

}  // namespace
}  // namespace tessarin::visuals
