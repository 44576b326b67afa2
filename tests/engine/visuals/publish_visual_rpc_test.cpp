// PublishVisual through the real engine program over a real WebSocket, in a
// mock agent turn held open by its question.
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "apps/engine_process.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/rpc_client.hpp"
#include "visuals/gltf_writer.hpp"

namespace tessarin::engine::visuals {
namespace {

using apps::testing::RunningEngine;

// The example of the show_visual tool: a tab switch between two metrics.
constexpr std::string_view example_script = R"lua(
local s = ui.state { metric = "p95" }
local data = { { region = "us-east", p95 = 182, p99 = 240 }, { region = "eu-west", p95 = 140, p99 = 210 } }
print("ready")
return function()
return ui.column { gap = 16,
ui.text { "Latency by region", size = "lg", weight = 600 },
ui.tabs { options = { "p95", "p99" }, value = s.metric, on_change = function(v) s.metric = v end },
ui.chart { type = "bar", height = 220, unit = "ms",
x = ui.map(data, function(d) return d.region end),
series = { { name = s.metric, values = ui.map(data, function(d) return d[s.metric] end) } } },
}
end
)lua";

// Collects file names without their folders, so the tests need not know where below home the store
// lies. An error while opening or walking the tree ends the search with what was found so far,
// without an exception.
std::set<std::string> visual_files(const std::filesystem::path& home) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("v_")) found.insert(name);
  }
  return found;
}

// Title and script go through the JSON writer, so quotes and line breaks in a script are escaped.
// The assets are pasted in as they are and must already be a JSON object.
std::string params(std::string_view title, std::string_view script, std::string_view assets = "{}") {
  return R"({"chatId":"c1","title":)" + json::write(json::Value(std::string(title))) + R"(,"script":)" +
         json::write(json::Value(std::string(script))) + R"(,"assets":)" + std::string(assets) + "}";
}

// Starts an engine for each test and creates chat "c1" in it, whose folder lies below the engine's
// home. No turn runs yet: a test queues one itself, so it can also see the refusal before it.
struct PublishVisualRpc : ::testing::Test {
  RunningEngine run;
  std::filesystem::path checkout;

  void SetUp() override {
    checkout = run.home.dir.path() / "project";
    test::write_file(checkout / "README.md", "project");
    // Has to be set before the start, since a process gets its environment when it is launched.
    run.env["TESSARIN_MOCK_QUESTION"] = "1";
    run.start();
    ASSERT_EQ(run.call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + run.device + R"(","cwd":")" +
                                     checkout.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
  }
  void TearDown() override {
    // The engine's error output is printed for failed tests alone, and the pointer is checked
    // because a failed start may leave no engine.
    if (HasFailure() && run.engine) std::cerr << "engine err:\n" << run.engine->err() << std::endl;
    run.stop();
  }
};

TEST_F(PublishVisualRpc, PublishesIntoTheHeldTurnOnlyWhatPassesItsTestRun) {
  // Serves both as the expected refusal and as the sign in the loops below that the turn has not
  // begun or has ended.
  const std::string no_turn =
      R"(err: "This chat has no running turn on this device; show_visual only works from inside a turn.")";
  // A GLB head with filler behind it. The explicit length keeps the zero bytes, at which a plain C
  // string would end. The example script uses neither asset, yet both must be stored.
  const std::string glb = std::string("glTF\x02\0\0\0", 8) + std::string(40, 'g');
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
  const std::string assets = R"({"model.glb":")" + bytes::base64_encode(glb) + R"(","logo.png":")" +
                             bytes::base64_encode(png) + R"("})";
  const auto example = params("  Latency  ", example_script, assets);

  // These two replies come while no turn is running, so title and script are checked before the
  // turn is looked for.
  EXPECT_EQ(run.call("PublishVisual", params("   ", "return 1")), R"(err: "bad params: title is empty")");
  EXPECT_EQ(run.call("PublishVisual", params("t", " \n ")), R"(err: "bad params: script must be 1 to 262144 bytes")");
  EXPECT_EQ(run.call("PublishVisual", example), no_turn);
  EXPECT_TRUE(visual_files(run.home.dir.path()).empty());

  auto queued = run.call("QueueCommand", R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"plan it","cwd":)" +
                                             json::write(json::Value(checkout.string())) +
                                             R"(,"sandbox":"workspace-write","harness":"mock"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  std::string published;
  // The queued command is answered before the turn is sure to be running, so the call is repeated
  // while it gets the no-turn reply, up to 500 times with 20 ms between. Any other reply ends the
  // loop and is judged below.
  for (int i = 0; i < 500; ++i) {
    published = run.call("PublishVisual", example);
    if (published != no_turn) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(published.starts_with(R"({"id":"v:)")) << published;
  // The title was sent with spaces around it and comes back trimmed.
  EXPECT_TRUE(published.ends_with(R"(","title":"Latency","checkedInteractions":2,"printed":["ready"]})")) << published;
  auto id = json::parse(published)->find("id")->as_string();
  // File names carry the id with "v_" in place of "v:", so "v:abc" gives "v_abc".
  const auto base = "v_" + id.substr(2);
  // Comparing the whole set also shows that the earlier refused calls left nothing behind.
  EXPECT_EQ(visual_files(run.home.dir.path()), (std::set<std::string>{base + "-visual.luau", base + "-asset-logo.png",
                                                                    base + "-asset-model.glb", base + "-assets.json"}));

  // A script failing in a draw is refused with the line and stores nothing.
  auto refused = run.call("PublishVisual", params("Broken", "return function() return ui.canvas { height = 40,\n"
                                                            " draw = function(g) error('no pixels') end } end"));
  // The script's line break puts the draw function on its second line, which is the line the
  // message must name.
  EXPECT_EQ(refused, R"(err: "bad params: visual script failed: in a canvas draw: visual:2: no pixels")");
  // Refused assets are the agent's message.
  EXPECT_EQ(run.call("PublishVisual", params("t", "return 1", R"({"../x.png":"AAAA"})")),
            R"(err: "asset name '../x.png' must be a plain file name")");
  // Still the four files of the first visual, after a refused script and a refused asset name.
  EXPECT_EQ(visual_files(run.home.dir.path()).size(), 4u);

  // After the turn a visual is refused and leaves no file.
  auto stopped = run.call("QueueCommand", R"({"chatId":"c1","command":{"kind":"interrupt"}})");
  ASSERT_TRUE(stopped.starts_with(R"({"commandId":")")) << stopped;
  std::string after;
  // Starts at 1 for the "Latency" visual stored above.
  std::size_t delivered = 1;
  // The interrupt takes effect some time after its reply, so a few "Late" visuals may still be
  // published; each is counted rather than treated as a failure.
  for (int i = 0; i < 500; ++i) {
    after = run.call("PublishVisual", params("Late", "return function() return 'late' end"));
    if (after == no_turn) break;
    if (after.starts_with(R"({"id":"v:)")) ++delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, no_turn);
  std::size_t scripts = 0;
  for (const auto& name : visual_files(run.home.dir.path())) scripts += name.ends_with("-visual.luau");
  // One script file per accepted visual: with two "Late" ones let through, both counts are 3. A
  // refused call that left its script behind would make the first count larger.
  EXPECT_EQ(scripts, delivered);
}


// Scenes and shaders are drawn and checked in the publish job: a model and a
// texture that load pass, a texture too large and a pass that does not
// compile are refused, and nothing of theirs is stored.
TEST_F(PublishVisualRpc, ScenesModelsAndShadersAreCheckedBeforeTheyAreStored) {
  const std::string no_turn =
      R"(err: "This chat has no running turn on this device; show_visual only works from inside a turn.")";
  // Builds the signature and an IHDR chunk, with no pixel data after it. The last nine bytes are
  // the five remaining header fields and a checksum left at zero.
  auto png = [](std::uint32_t w, std::uint32_t h) {
    // PNG stores numbers with the highest byte first: 9000 is 0x2328 and becomes 00 00 23 28.
    auto be = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  };
  const std::string glb = tessarin::visuals::testing::model_glb({tessarin::visuals::testing::one_triangle});
  // "huge.png" is sent along with the scene that must pass. That scene does not draw it, so its
  // size must not matter there.
  const std::string assets = R"({"prism.glb":")" + bytes::base64_encode(glb) + R"(","wood.png":")" +
                             bytes::base64_encode(png(64, 64)) + R"(","huge.png":")" +
                             bytes::base64_encode(png(9000, 10)) + R"("})";
  // Draws the model and the 64x64 texture, so the accepted case covers both kinds of asset.
  const std::string scene = "return ui.scene { height = 200, draw = function(s) s:model { asset = 'prism.glb', fit = 2 } "
                            "s:box { at = {0, 1, 0}, texture = 'wood.png' } end }";
  auto queued = run.call("QueueCommand", R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"draw","cwd":)" +
                                             json::write(json::Value(checkout.string())) +
                                             R"(,"sandbox":"workspace-write","harness":"mock"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  std::string published;
  for (int i = 0; i < 500; ++i) {
    published = run.call("PublishVisual", params("Prism", scene, assets));
    if (published != no_turn) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(published.starts_with(R"({"id":"v:)")) << published;
  // Taken after the one accepted visual, as the state that both refusals below must leave
  // unchanged.
  const auto stored = visual_files(run.home.dir.path());

  // The same assets as before, but now the box uses the 9000 pixel wide texture, which is over the
  // 8192 limit.
  EXPECT_EQ(run.call("PublishVisual",
                     params("Huge", "return ui.scene { height = 200, draw = function(s) s:box { at = {0, 0, 0}, "
                                    "texture = 'huge.png' } end }", assets)),
            R"(err: "bad params: visual script failed: in a scene draw: huge.png: a 9000x10 image; sides run 1 to 8192 pixels")");
  auto shader = run.call("PublishVisual",
                         params("Glow", "return ui.shader { height = 200, code = [[void mainImage(out vec4 c, in vec2 p) {\n"
                                        "  c = vec4(glow); }]] }"));
  // The message is compared up to the line number; the compiler's own wording after it is left
  // open.
  EXPECT_TRUE(shader.starts_with(R"(err: "bad params: visual script failed: shader line 2: )")) << shader;
  EXPECT_EQ(visual_files(run.home.dir.path()), stored);
}

}  // namespace
}  // namespace tessarin::engine::visuals
