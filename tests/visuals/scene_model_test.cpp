// glTF models: loading (buffers, URIs that never reach the file system, node
// walks, caps, primitive kinds, materials) and s:model's placement.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/bytes/base64.hpp"
#include "gltf_writer.hpp"
#include "scene_fixtures.hpp"
#include "visuals/model/model.hpp"

namespace tessarin::visuals {
namespace {

using testing::assets_of;
using testing::MeshSpec;
using testing::model_glb;
using testing::one_triangle;
using testing::scene_of;

// Turns both outcomes into one string, so that a case can compare against "<loaded>" or a message
// without unwrapping the result first.
std::string load_error(const std::string& bytes) {
  auto model = parse_model(bytes);
  return model ? "<loaded>" : model.error();
}

// A box's bounds: 0..10 on x, 0..4 on y, 0..1 on z (two triangles).
const std::vector<float> spread{0, 0, 0, 10, 0, 0, 10, 4, 0, 0, 0, 0, 10, 4, 1, 0, 4, 1};

// Compares each coordinate within 1e-5, since rotation and scaling in floats do not land on exact
// values. The axis number is printed on failure.
void expect_near(const Vec3& got, const Vec3& want) {
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1e-5) << a;
}

TEST(GltfModels, OneTriangleWithTheDefaultMaterial) {
  auto model = parse_model(model_glb({one_triangle}));
  ASSERT_TRUE(model) << model.error();
  // The file declares no material, yet the triangle still needs an index that can be looked up. It
  // gets 0, and the list holds one default entry for it to point at.
  ASSERT_EQ((*model)->triangles.size(), 1u);
  EXPECT_EQ((*model)->triangles[0].material, 0u);
  ASSERT_EQ((*model)->materials.size(), 1u);
  EXPECT_EQ((*model)->materials[0], ModelMaterial{});
  EXPECT_EQ((*model)->materials[0].color, 0xCCCCCCu);

  // The same triangle drawn by a script with no placement props keeps its corners, its +z normal
  // and the default grey.
  auto drawn = scene_of("s:model { asset = 'tri.glb' }", assets_of({{"tri.glb", model_glb({one_triangle})}}));
  ASSERT_EQ(drawn.error, "");
  ASSERT_EQ(drawn.scene.faces.size(), 1u);
  EXPECT_EQ(drawn.scene.faces[0].positions[1], (Vec3{1, 0, 0}));
  EXPECT_EQ(drawn.scene.faces[0].color.token, ThemeToken::rgb(0xCCCCCC));
  EXPECT_EQ(drawn.scene.faces[0].normal, (Vec3{0, 0, 1}));
}

TEST(GltfModels, PlacementFitRotateAndScale) {
  auto assets = assets_of({{"box.glb", model_glb({spread})}, {"tri.glb", model_glb({one_triangle})}});
  // The longest side of the box, 10 on x, is scaled to the size of fit. The sign of -2 is dropped,
  // so the factor is 2 / 10 = 0.2, and the centre of the bounds moves to at.
  auto fitted = scene_of("s:model { asset = 'box.glb', fit = -2, at = {1, 1, 1} }", assets);
  ASSERT_EQ(fitted.error, "");
  // (0, 0, 0) - centre (5, 2, 0.5), times 0.2, plus at.
  expect_near(fitted.scene.faces[0].positions[0], {0, 0.6f, 0.9f});
  // The corner (10, 4, 0) less the centre is (5, 2, -0.5). Times 0.2 it is (1, 0.4, -0.1), and
  // adding at gives (2, 1.4, 0.9).
  expect_near(fitted.scene.faces[0].positions[2], {2, 1.4f, 0.9f});

  // Corner 0 of the triangle is the origin, which rotation and scale leave in place, so the other
  // two corners are enough to tell the placements apart.
  struct Case {
    const char* props;
    Vec3 corner1;  // where (1, 0, 0) goes
    Vec3 corner2;  // where (0, 1, 0) goes
  };
  // Angles are in degrees, and a single number turns about y, which takes +x to -z. A list gives
  // the angle for each axis: 90 on x takes +y to +z, and 90 on z takes +x to +y. A single scale
  // applies to all three axes.
  std::vector<Case> cases{
      {"rotate = 90", {0, 0, -1}, {0, 1, 0}},
      {"rotate = {90, 0, 0}", {1, 0, 0}, {0, 0, 1}},
      {"rotate = {0, 0, 90}", {0, 1, 0}, {-1, 0, 0}},
      {"scale = 3", {3, 0, 0}, {0, 3, 0}},
      {"scale = {2, 1, 1}, at = {0, 5, 0}", {2, 5, 0}, {0, 6, 0}},
  };
  for (const auto& c : cases) {
    auto drawn = scene_of(std::string("s:model { asset = 'tri.glb', ") + c.props + " }", assets);
    ASSERT_EQ(drawn.error, "") << c.props;
    expect_near(drawn.scene.faces[0].positions[1], c.corner1);
    expect_near(drawn.scene.faces[0].positions[2], c.corner2);
  }
  EXPECT_EQ(scene_of("s:model { asset = 'tri.glb', rotate = 'x' }", assets).error,
            "visual:2: rotate must be a {x, y, z} list");
  EXPECT_EQ(scene_of("s:model { asset = 'tri.glb', at = 3 }", assets).error,
            "visual:2: model at must be a {x, y, z} list");
  EXPECT_EQ(scene_of("s:model {}", assets).error, "visual:2: s:model needs asset = \"name.glb\"");
  // An unknown name is answered with the names that do exist, so this text depends on the assets
  // built at the top of the test.
  EXPECT_EQ(scene_of("s:model { asset = 'none.glb' }", assets).error,
            "visual:2: no asset named 'none.glb' (this visual has box.glb, tri.glb)");
}

TEST(GltfModels, UrisNeverReachTheFileSystem) {
  // A sentinel buffer file that would make the model load if it were read.
  auto dir = std::filesystem::temp_directory_path() / ("gltf-sentinel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  MeshSpec spec{one_triangle};
  std::string buffer = testing::buffer_of(spec);
  std::ofstream(dir / "tri.bin", std::ios::binary) << buffer;
  auto previous = std::filesystem::current_path();
  // A relative URI is resolved against the current directory, so the test has to stand beside
  // tri.bin. Otherwise the relative name would fail just because no such file was there, and the
  // case would prove nothing.
  std::filesystem::current_path(dir);
  // The buffer is named in five ways: relative, absolute, as a file URL, through the home
  // directory and with a shell command inside. Each must end in the ordinary load error, even
  // where the file exists and holds the right bytes.
  for (std::string uri : {std::string("tri.bin"), (dir / "tri.bin").string(), "file://" + (dir / "tri.bin").string(),
                          std::string("~/tri.bin"), std::string("$(touch pwned)tri.bin")}) {
    spec.buffer_uri = uri;
    auto error = load_error(testing::gltf_json(spec, buffer.size()));
    EXPECT_TRUE(error.starts_with("not a usable glTF model: ")) << uri << ": " << error;
  }
  // If a shell ever expanded the last URI, touch would create this file in the current directory,
  // which is still dir at this point.
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // The current directory belongs to the whole process, so it is put back before the folder is
  // removed; later tests would otherwise start in a deleted directory.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);

  // The control case: the same buffer inside a data URI loads, so the refusals above come from the
  // URI and not from faulty bytes.
  spec.buffer_uri = "data:application/octet-stream;base64," + bytes::base64_encode(buffer);
  EXPECT_EQ(load_error(testing::gltf_json(spec, buffer.size())), "<loaded>");
  // The character @ is not in the base64 alphabet, so the payload cannot be decoded and the load
  // fails with the same prefix.
  spec.buffer_uri = "data:application/octet-stream;base64,@@@@";
  EXPECT_TRUE(load_error(testing::gltf_json(spec, buffer.size())).starts_with("not a usable glTF model: "));
}

TEST(GltfModels, NodeWalksCapsAndPrimitiveKinds) {
  // In the specs below the third value is glTF's primitive mode, 4 for triangles and 1 for lines,
  // and the last one is the JSON of the node list.
  struct Case {
    const char* name;
    MeshSpec spec;
    std::string expected;  // "<n> triangles" or the message
  };
  std::vector<float> big_positions = one_triangle;
  // The cap is 400000 triangles, so this list holds 1200000 indices. They repeat 0, 1, 2, which
  // reaches the cap with three vertices.
  std::vector<std::uint32_t> exactly(3 * max_model_triangles);
  for (std::size_t i = 0; i < exactly.size(); ++i) exactly[i] = static_cast<std::uint32_t>(i % 3);
  std::vector<std::uint32_t> over = exactly;
  // One more triple makes 400001 triangles, the smallest model that must be refused.
  over.insert(over.end(), {0, 1, 2});
  // A looping node tree must end in an error, not in endless recursion. In the dropped triple case
  // the mesh has three vertices, so 0, 1, 7 is skipped because 7 does not exist, and the last
  // index, 5, has no partners to form a triple. The triples 0, 1, 2 and 2, 1, 0 remain, which
  // gives two triangles.
  std::vector<Case> cases{
      {"a node that is its own child", {one_triangle, {}, 4, "", -1, "[{\"mesh\":0,\"children\":[0]}]"},
       "the model's node tree is too large (or loops)"},
      {"two nodes in a loop", {one_triangle, {}, 4, "", -1, "[{\"children\":[1]},{\"mesh\":0,\"children\":[0]}]"},
       "the model's node tree is too large (or loops)"},
      {"lines only", {one_triangle, {}, 1}, "the model has no triangle meshes"},
      {"a triple past the vertices is dropped", {one_triangle, {0, 1, 2, 0, 1, 7, 2, 1, 0, 5}}, "2 triangles"},
      {"exactly the cap", {big_positions, exactly}, "400000 triangles"},
      {"one past the cap", {big_positions, over}, "the model has over 400000 triangles"},
      {"a node transform", {one_triangle, {}, 4, "", -1, "[{\"mesh\":0,\"translation\":[0,0,5]}]"}, "1 triangles"},
  };
  for (const auto& c : cases) {
    auto model = parse_model(model_glb(c.spec));
    std::string got = model ? std::to_string((*model)->triangles.size()) + " triangles" : model.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A node's translation is already applied to the stored positions and to the bounds, so code
  // that places a model does not walk nodes again.
  auto moved = parse_model(model_glb({one_triangle, {}, 4, "", -1, "[{\"mesh\":0,\"translation\":[0,0,5]}]"}));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->triangles[0].positions[0], (Vec3{0, 0, 5}));
  EXPECT_EQ((*moved)->bounds_max, (Vec3{1, 1, 5}));

  // The second input needs its explicit length of 12, because it contains zero bytes and a plain C
  // string would stop at the first. Its header claims far more data than follows. The last input
  // is well-formed JSON with no scene, so that message is accepted too.
  for (std::string bad : {std::string("glTF"), std::string("glTF\x02\0\0\0\xff\xff\xff\x7f", 12), std::string("{"),
                          std::string("{\"asset\":{\"version\":\"2.0\"}}")}) {
    auto error = load_error(bad);
    EXPECT_TRUE(error.starts_with("not a usable glTF model: ") || error == "the model has no scene") << error;
  }
}

TEST(GltfModels, MaterialsAndTheirImages) {
  // The base colour is black and the emissive one is not, so the drawn colour has to come from the
  // emissive factor. Opacity comes from the fourth base colour value, 0.5.
  MeshSpec emitter{one_triangle};
  emitter.materials =
      "{\"emissiveFactor\":[1,0.5,0],\"pbrMetallicRoughness\":{\"baseColorFactor\":[0,0,0,0.5]},\"alphaMode\":"
      "\"BLEND\",\"doubleSided\":true}";
  emitter.material = 0;
  auto model = parse_model(model_glb(emitter));
  ASSERT_TRUE(model) << model.error();
  const ModelMaterial& m = (*model)->materials[0];
  // Factors are linear and the stored colour is sRGB: 0.5 encodes to about 0.735, and times 255
  // that rounds to 188, or 0xBC.
  EXPECT_EQ(m.color, 0xFFBC00u);
  EXPECT_FLOAT_EQ(m.material.glow, 2);
  EXPECT_FLOAT_EQ(m.opacity, 0.5f);
  EXPECT_TRUE(m.double_sided);
  // The JSON gives neither roughness nor metalness, so both take glTF's own default of 1, unlike a
  // mesh with no material at all, whose metal is 0.
  EXPECT_FLOAT_EQ(m.material.roughness, 1);
  EXPECT_FLOAT_EQ(m.material.metal, 1);
  // The list has one entry more than the file declares, and the declared material keeps index 0.
  EXPECT_EQ((*model)->materials.size(), 2u);

  // An image by an external URI loads as empty bytes, which the test run refuses.
  MeshSpec textured{one_triangle};
  // The image is reached in three steps: the material names texture 0, the texture names source 0,
  // and that is the one image in the file.
  textured.materials = "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}";
  textured.material = 0;
  textured.images = "{\"uri\":\"wood.png\"}";
  textured.textures = "{\"source\":0}";
  // An image that is not read does not fail the parse. It keeps its place with no bytes, so the
  // material's index still holds.
  auto with_image = parse_model(model_glb(textured));
  ASSERT_TRUE(with_image) << with_image.error();
  ASSERT_EQ((*with_image)->images.size(), 1u);
  EXPECT_TRUE((*with_image)->images[0]->empty());
  EXPECT_EQ((*with_image)->materials[0].image, 0u);
}

TEST(GltfModels, LoadedOncePerRunAndFailuresRetried) {
  auto assets = assets_of({{"tri.glb", model_glb({one_triangle})}, {"bad.glb", "glTF nonsense"}});
  ModelCache cache;
  auto first = load_model(assets, cache, "tri.glb");
  auto second = load_model(assets, cache, "tri.glb");
  ASSERT_TRUE(first && second);
  // The same pointer twice means that the second call was answered from the cache and did not
  // parse the file again.
  EXPECT_EQ(first->get(), second->get());
  // A failure is not stored, so the second attempt gives the full message again and the cache ends
  // with just the entry for tri.glb.
  for (int i = 0; i < 2; ++i) {
    auto failed = load_model(assets, cache, "bad.glb");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("model 'bad.glb': not a usable glTF model: ")) << failed.error();
  }
  EXPECT_EQ(cache.models.size(), 1u);

  // Colour and metal given in the script affect that placement alone: the second call draws the
  // same asset and still gets metal 0. The script counts charts from 1 and the token from 0, so
  // chart2 is chart(1).
  auto drawn = scene_of("s:model { asset = 'tri.glb', color = 'chart2', metal = 1 } s:model { asset = 'tri.glb' }",
                        assets);
  ASSERT_EQ(drawn.error, "");
  ASSERT_EQ(drawn.scene.faces.size(), 2u);
  EXPECT_EQ(drawn.scene.faces[0].color, Color::of(ThemeToken::chart(1)));
  EXPECT_EQ(drawn.scene.faces[0].material.metal, 1);
  EXPECT_EQ(drawn.scene.faces[1].material.metal, 0);
}

TEST(GltfModels, TheTestRunProbesModelImages) {
  MeshSpec textured{one_triangle};
  textured.materials = "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}";
  textured.material = 0;
  textured.images = "{\"uri\":\"wood.png\"}";
  textured.textures = "{\"source\":0}";
  textured.uvs = {0, 0, 1, 0, 0, 1};  // so the triangle needs its image
  std::string glb = model_glb(textured);
  auto model = parse_model(glb);
  ASSERT_TRUE(model) << model.error();
  ASSERT_TRUE((*model)->triangles[0].uvs.has_value());

  // The parse above succeeded with an empty image, so the failure appears only when the run checks
  // the images that the drawn faces need. The message names the model file, not wood.png.
  auto report = run_visual(
      "return ui.scene { height = 100, draw = function(s) s:model { asset = 'wood.glb' } end }", 7,
      assets_of({{"wood.glb", glb}}), std::make_shared<ModelCache>(), testing::frozen_clock());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "in a scene draw: model:wood.glb:0: not a PNG, JPEG, WebP, or Radiance HDR image");
}

}  // namespace
}  // namespace tessarin::visuals
