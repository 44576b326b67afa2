// Lines, paths, points, labels, sprites, the environment and the guides:
// their table forms, defaults and clamps.
#include <gtest/gtest.h>

#include "scene_fixtures.hpp"

namespace tessarin::visuals {
namespace {

using testing::assets_of;
using testing::scene_of;

// Marks whose script gives no colour are expected in one of these two: lines and labels in muted,
// points and sprites in accent.
const Color muted = Color::of(ThemeToken{ThemeToken::Kind::Muted, 0});
const Color accent = Color::of(ThemeToken{ThemeToken::Kind::Accent, 0});

TEST(SceneMarks, LinesAndPaths) {
  // The first call takes its ends as arguments and leaves width at its default of 1. The second
  // names them in one table and asks for 40, which is cut to 12.
  auto line = scene_of("s:line({0, 0, 0}, {1, 0, 0}) s:line { from = {0, 0, 0}, to = {1, 2, 3}, width = 40 }");
  ASSERT_EQ(line.error, "");
  ASSERT_EQ(line.scene.lines.size(), 2u);
  EXPECT_EQ(line.scene.lines[0].color, muted);
  EXPECT_EQ(line.scene.lines[0].width, 1);
  EXPECT_EQ(line.scene.lines[1].end, (Vec3{1, 2, 3}));
  EXPECT_EQ(line.scene.lines[1].width, 12);
  // With from left out, the message names the line end although to was given, so the text must be
  // matched exactly to notice a change in how the table form is told apart.
  EXPECT_EQ(scene_of("s:line { to = {1, 0, 0} }").error, "visual:2: line end must be a {x, y, z} list");
  EXPECT_EQ(scene_of("s:line(1, {1, 0, 0})").error, "visual:2: line start must be a {x, y, z} list");

  // A segment needs two points, so a path of one point or none adds no line. The point that
  // follows goes to its own list and leaves lines empty.
  EXPECT_EQ(scene_of("s:path({ {0, 0, 0} }) s:path({}) s:point({0,0,0})").scene.lines.size(), 0u);
  // The nil ends the list as the path reads it, so d is not joined. That leaves a-b and b-c, two
  // lines, and the second starts at b, (1, 0, 0).
  auto path = scene_of("local a, b, c, d = {0,0,0}, {1,0,0}, {2,0,0}, {3,0,0} s:path({ a, b, c, nil, d }, "
                       "{ color = 'accent', width = 0 })");
  ASSERT_EQ(path.error, "");
  ASSERT_EQ(path.scene.lines.size(), 2u);
  EXPECT_EQ(path.scene.lines[1].start, (Vec3{1, 0, 0}));
  EXPECT_EQ(path.scene.lines[1].color, accent);
  // A width of 0 is raised to the lower bound of 0.25, which a float holds exactly, so equality is
  // fine here.
  EXPECT_EQ(path.scene.lines[1].width, 0.25f);
  EXPECT_EQ(scene_of("s:path({ {0,0,0}, 'x' })").error, "visual:2: path point must be a {x, y, z} list");
  EXPECT_EQ(scene_of("s:path(1)").error, "visual:2: bad argument #2 to 'Scene.path' (expected table, got number)");
}

TEST(SceneMarks, PointsAndLabels) {
  // One script covers the plain form, the table form and the options table. The radius is 3 by
  // default and 100 is cut to 24; the hint given as the number 42 is kept as text.
  auto points = scene_of("s:point({1, 2, 3}) s:point { at = {1, 2, 3}, radius = 100 } s:point({0,0,0}, { hint = 42 })");
  ASSERT_EQ(points.error, "");
  const auto& p = points.scene.points;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].position, (Vec3{1, 2, 3}));
  EXPECT_EQ(p[0].radius, 3);
  EXPECT_EQ(p[0].color, accent);
  EXPECT_FALSE(p[0].hint);
  EXPECT_EQ(p[1].radius, 24);
  EXPECT_EQ(p[1].position, (Vec3{1, 2, 3}));
  EXPECT_EQ(p[2].hint, "42");
  EXPECT_EQ(scene_of("s:point('x')").error, "visual:2: point must be a {x, y, z} list");

  // The three labels show a missing text, which becomes an empty string and no error, the size
  // name md, which means Body, and a number used as text.
  auto labels = scene_of("s:label({0, 1, 0}) s:label { at = {0, 1, 0}, text = 'peak', size = 'md' } "
                         "s:label({0, 0, 0}, 12, { size = 'xl', color = 'accent' })");
  ASSERT_EQ(labels.error, "");
  const auto& l = labels.scene.labels;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].text, "");
  EXPECT_EQ(l[0].color, muted);
  EXPECT_EQ(l[0].size, TextSize::Xs);
  EXPECT_EQ(l[1].text, "peak");
  EXPECT_EQ(l[1].size, TextSize::Body);
  EXPECT_EQ(l[2].text, "12");
  EXPECT_EQ(l[2].size, TextSize::Xl);
  EXPECT_EQ(l[2].color, accent);
  EXPECT_EQ(scene_of("s:label({0, 0, 0}, 'x', { size = 'huge' })").error,
            "visual:2: unknown text size 'huge': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)");
  EXPECT_EQ(scene_of("s:label(true, 'x')").error, "visual:2: label must be a {x, y, z} list");
}

TEST(SceneMarks, SpritesAndTheEnvironment) {
  auto assets = assets_of({{"a.png", testing::png_header(2, 2)},
                           {"b.png", testing::png_header(2, 2)},
                           {"sky.hdr", testing::hdr_header(8, 4)}});
  // Size has a floor of 1, so 0.2 becomes 1, and glow a ceiling of 16, so 99 becomes 16. The third
  // sprite gives both texture and asset to show which one is used.
  auto sprites = scene_of("s:sprite { 0, 1, 0 } s:sprite { at = { 0, 1, 0 }, size = 0.2, glow = 99 } "
                          "s:sprite({ 0, 1, 0 }, { texture = 'a.png', asset = 'b.png' })",
                          assets);
  ASSERT_EQ(sprites.error, "");
  const auto& s = sprites.scene.sprites;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].position, (Vec3{0, 1, 0}));
  EXPECT_EQ(s[0].size, 48);
  EXPECT_EQ(s[0].glow, 1);
  EXPECT_EQ(s[0].has_image, 0u);
  EXPECT_EQ(s[0].color, accent);
  EXPECT_EQ(s[1].size, 1);
  EXPECT_EQ(s[1].glow, 16);
  EXPECT_EQ(s[2].has_image, 1u);
  // Both names given to the third sprite are recorded, yet its image index leads to a.png: texture
  // wins over asset.
  ASSERT_EQ(sprites.scene.asset_refs.size(), 2u);
  EXPECT_EQ(sprites.scene.asset_refs[s[2].image].key, "asset:a.png");
  EXPECT_EQ(scene_of("s:sprite('up')").error, "visual:2: sprite must be a {x, y, z} list");

  // A second environment call replaces the first, so the checks see only its values: intensity -1
  // is raised to 0, and background = 1 counts as true.
  auto environment = scene_of("s:environment { asset = 'a.png', intensity = 40 } "
                              "s:environment { asset = 'sky.hdr', intensity = -1, background = 1 } s:point({0,0,0})",
                              assets);
  ASSERT_EQ(environment.error, "");
  ASSERT_TRUE(environment.scene.environment);
  // The index is 1 because a.png took slot 0 in the first call. Its entry stays in asset_refs
  // after the environment is replaced, hence the two entries below.
  EXPECT_EQ(environment.scene.environment->asset, 1u);
  EXPECT_EQ(environment.scene.environment->intensity, 0);
  EXPECT_TRUE(environment.scene.environment->background);
  EXPECT_EQ(environment.scene.asset_refs.size(), 2u);
  EXPECT_EQ(scene_of("s:environment {}", assets).error, "visual:2: s:environment needs asset = \"name.hdr\"");
}

TEST(SceneMarks, GridAndAxes) {
  // A size of 10 with step 3 comes to three whole cells, not 3.33. Three cells need four lines
  // each way, so eight in all, and the spacing is stretched to 10 / 3 to fill the size.
  auto grid = scene_of("s:grid { size = 10, step = 3, y = 2 }");
  ASSERT_EQ(grid.error, "");
  ASSERT_EQ(grid.scene.lines.size(), 8u);
  EXPECT_NEAR(grid.scene.lines[2].start[0] - grid.scene.lines[0].start[0], 10.0f / 3, 1e-5);
  EXPECT_EQ(grid.scene.lines[0].start, (Vec3{-5, 2, -5}));
  EXPECT_EQ(grid.scene.lines[0].color, Color::of(ThemeToken{ThemeToken::Kind::Border, 0}));

  auto axes = scene_of("s:axes()");
  ASSERT_EQ(axes.error, "");
  ASSERT_EQ(axes.scene.labels.size(), 3u);
  EXPECT_EQ(axes.scene.lines[1].end, (Vec3{0, 1, 0}));
  EXPECT_EQ(axes.scene.labels[2].text, "z");
  EXPECT_EQ(axes.scene.labels[2].position, (Vec3{0, 0, 1.08f}));
  // A labels list with one entry labels just the first axis. A negative size is kept with its
  // sign, so the x axis ends at -2.
  auto east = scene_of("s:axes { labels = { 'east' }, size = -2 }");
  ASSERT_EQ(east.scene.labels.size(), 1u);
  EXPECT_EQ(east.scene.labels[0].text, "east");
  EXPECT_EQ(east.scene.lines[0].end, (Vec3{-2, 0, 0}));
}

}  // namespace
}  // namespace tessarin::visuals
