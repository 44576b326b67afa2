// Visual publishing: the shader check beside glslangValidator, a large glTF
// model's load, and PublishVisual over the real server. Prints its figures
// last as one JSON line:
//
//   shader_ratio    checking a 4 KiB raymarching pass / glslangValidator on
//                   the same wrapped source, same run (each the best of
//                   --rounds); shader_ms and glslang_ms are the two times
//   model_ms        a 400,000-triangle GLB into a loaded model (best of --rounds)
//   publish_p99_ms  PublishVisual of the example script with a GLB and a PNG
//                   asset into a held mock turn (--publishes calls)
//
//   visual_publish_bench [ENGINE] [--rounds=7] [--publishes=100 (0 skips the server: publish_p99_ms null)]
#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/base64.hpp"
#include "base/json/text.hpp"
#include "bench_engine.hpp"
#include "base/runtime/clock.hpp"
#include "bench_flags.hpp"
#include "visuals/model/model.hpp"
#include "visuals/shaders/shader_check.hpp"

namespace {

using namespace tessarin::visuals;
using tessarin::bench::die;
using tessarin::bench::flag;
using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the wall clock during a run can't
// bend a figure.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A raymarched scene of a few signed distance functions, padded to 4 KiB.
std::string raymarching_pass() {
  // The text uses iTime, iResolution, iCamera and iNoise without declaring them and defines
  // mainImage but no main, so it doesn't compile by itself; main() below wraps it before
  // glslangValidator sees it.
  std::string pass = R"glsl(
float sdSphere(vec3 p, float r) { return length(p) - r; }
float sdBox(vec3 p, vec3 b) { vec3 q = abs(p) - b; return length(max(q, 0.0)) + min(max(q.x, max(q.y, q.z)), 0.0); }
float sdTorus(vec3 p, vec2 t) { vec2 q = vec2(length(p.xz) - t.x, p.y); return length(q) - t.y; }
float smin(float a, float b, float k) { float h = clamp(0.5 + 0.5 * (b - a) / k, 0.0, 1.0); return mix(b, a, h) - k * h * (1.0 - h); }
mat2 rot(float a) { float c = cos(a), s = sin(a); return mat2(c, -s, s, c); }
float map(vec3 p) {
  vec3 q = p;
  q.xz *= rot(iTime * 0.3);
  float d = sdSphere(q - vec3(0.0, 0.2, 0.0), 0.6);
  d = smin(d, sdBox(q - vec3(0.9, 0.0, 0.0), vec3(0.3)), 0.2);
  d = smin(d, sdTorus(q + vec3(0.9, 0.0, 0.0), vec2(0.4, 0.12)), 0.2);
  return min(d, p.y + 0.8);
}
vec3 normalAt(vec3 p) {
  vec2 e = vec2(0.001, 0.0);
  return normalize(vec3(map(p + e.xyy) - map(p - e.xyy), map(p + e.yxy) - map(p - e.yxy), map(p + e.yyx) - map(p - e.yyx)));
}
float shadow(vec3 ro, vec3 rd) {
  float res = 1.0, t = 0.02;
  for (int i = 0; i < 48; i++) { float h = map(ro + rd * t); res = min(res, 8.0 * h / t); t += clamp(h, 0.02, 0.2); if (h < 0.001 || t > 6.0) break; }
  return clamp(res, 0.0, 1.0);
}
void mainImage(out vec4 fragColor, in vec2 fragCoord) {
  vec2 uv = (fragCoord - 0.5 * iResolution.xy) / min(iResolution.x, iResolution.y);
  vec3 ro = vec3(0.0, 0.4, 3.0);
  ro.xz *= rot(iCamera.x);
  vec3 ta = vec3(0.0);
  vec3 ww = normalize(ta - ro), uu = normalize(cross(ww, vec3(0.0, 1.0, 0.0))), vv = cross(uu, ww);
  vec3 rd = normalize(uv.x * uu + uv.y * vv + 1.6 * ww);
  float t = 0.0;
  for (int i = 0; i < 128; i++) { float d = map(ro + rd * t); if (d < 0.0005 || t > 20.0) break; t += d; }
  vec3 col = vec3(0.0);
  float alpha = 0.0;
  if (t < 20.0) {
    vec3 p = ro + rd * t, n = normalAt(p), l = normalize(vec3(0.6, 0.8, 0.4));
    float dif = clamp(dot(n, l), 0.0, 1.0) * shadow(p + n * 0.01, l);
    float spe = pow(clamp(dot(reflect(rd, n), l), 0.0, 1.0), 32.0);
    col = vec3(0.8, 0.6, 0.4) * dif + vec3(spe) + 0.1 * texture(iNoise, p.xz).rgb;
    alpha = 1.0;
  }
  fragColor = vec4(pow(col, vec3(0.4545)), alpha);
}
)glsl";
  while (pass.size() < 4096) pass += "// padding to a 4 KiB pass\n";
  // Padding goes on in whole 27-byte comment lines, so the result is at least 4096 bytes and at
  // most 26 over.
  return pass;
}

// glslangValidator on `source`, from a file (as a user would run it).
double glslang_validator_ms(const std::string& source) {
  // The clock starts only after the file is written, so disk writes stay out of the figure, while
  // the shell and the start of the validator process are in it.
  auto folder = tessarin::bench::temp_folder("visual-publish-glsl");
  auto file = folder / "pass.frag";
  // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before the
  // validator opens it.
  std::ofstream(file) << source;
  auto start = Clock::now();
  std::string command = "glslangValidator -V --target-env vulkan1.0 -o /dev/null " + file.string() + " >/dev/null";
  int status = std::system(command.c_str());
  double ms = ms_since(start);
  // Removed before the status is looked at, so a refused pass leaves no folder behind when die
  // ends the run.
  std::filesystem::remove_all(folder);
  if (status != 0) die("glslangValidator refused the pass (is glslang-tools installed?)");
  return ms;
}

// Low byte first whatever the host's order, as GLB lengths need: 258 (0x0102) becomes the bytes 02
// 01 00 00.
std::string u32_le(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A GLB of a `triangles`-triangle strip of quads, indexed, with normals.
std::string large_glb(std::size_t triangles) {
  // Two triangles make a quad, so an odd count is rounded down by one; callers that compare counts
  // must ask for an even number.
  std::size_t quads = triangles / 2;
  // Rounding down and adding one makes side * side exceed quads, so each quad finds a cell in the
  // grid. For 400,000 triangles: 200,000 quads, root 447.2, side 448, and 448 * 448 = 200,704
  // cells.
  std::size_t side = static_cast<std::size_t>(std::sqrt(static_cast<double>(quads))) + 1;
  std::vector<float> positions, normals;
  // Both loops run to side inclusive, since a row of side cells needs side + 1 vertices: side 448
  // gives 449 * 449 = 201,601 vertices, some of them unused by the last row's empty cells.
  for (std::size_t i = 0; i <= side; ++i) {
    for (std::size_t j = 0; j <= side; ++j) {
      // The height is a sine wave along the diagonal, so the surface isn't flat; the normals are a
      // constant up vector and don't follow it.
      positions.insert(positions.end(), {static_cast<float>(j), std::sin(static_cast<float>(i + j) * 0.1f),
                                         static_cast<float>(i)});
      normals.insert(normals.end(), {0, 1, 0});
    }
  }
  std::vector<std::uint32_t> indices;
  for (std::size_t q = 0; q < quads; ++q) {
    // Quads fill the grid row by row. With side 448, quad 450 is at i = 1, j = 2; a row holds 449
    // vertices, so a = 451, b = 452, c = 901 and d = 900.
    auto i = static_cast<std::uint32_t>(q / side), j = static_cast<std::uint32_t>(q % side);
    auto row = static_cast<std::uint32_t>(side + 1);
    std::uint32_t a = i * row + j, b = a + 1, c = a + row + 1, d = a + row;
    // The two triangles share the diagonal from a to c and wind the same way.
    indices.insert(indices.end(), {a, b, c, a, c, d});
  }
  // The buffer holds positions, then normals, then indices, back to back. The byte offsets in the
  // JSON below repeat this layout, so a change of order or element size has to be made in both
  // places.
  std::string bin(positions.size() * 4 + normals.size() * 4 + indices.size() * 4, '\0');
  std::memcpy(bin.data(), positions.data(), positions.size() * 4);
  std::memcpy(bin.data() + positions.size() * 4, normals.data(), normals.size() * 4);
  std::memcpy(bin.data() + (positions.size() + normals.size()) * 4, indices.data(), indices.size() * 4);
  std::size_t vertices = positions.size() / 3;
  // Argument {2} is the size of one vertex block (three 4-byte floats each), {3} is where the
  // indices begin, {4} their size and {5} the whole buffer. For large_glb(2), with 9 vertices and
  // 6 indices, they are 108, 216, 24 and 240.
  std::string json = fmt::format(
      R"({{"asset":{{"version":"2.0"}},"scene":0,"scenes":[{{"nodes":[0]}}],"nodes":[{{"mesh":0}}],)"
      R"("meshes":[{{"primitives":[{{"attributes":{{"POSITION":0,"NORMAL":1}},"indices":2}}]}}],)"
      R"("accessors":[{{"bufferView":0,"componentType":5126,"count":{0},"type":"VEC3"}},)"
      R"({{"bufferView":1,"componentType":5126,"count":{0},"type":"VEC3"}},)"
      R"({{"bufferView":2,"componentType":5125,"count":{1},"type":"SCALAR"}}],)"
      R"("bufferViews":[{{"buffer":0,"byteLength":{2}}},{{"buffer":0,"byteOffset":{2},"byteLength":{2}}},)"
      R"({{"buffer":0,"byteOffset":{3},"byteLength":{4}}}],"buffers":[{{"byteLength":{5}}}]}})",
      vertices, indices.size(), vertices * 12, vertices * 24, indices.size() * 4, bin.size());
  while (json.size() % 4) json += ' ';
  // The JSON is padded with spaces to a multiple of four before its length is taken, so the length
  // covers the padding. The binary part is made of 4-byte values and needs none. "BIN\0" gets an
  // explicit length because its zero byte would otherwise end the string early.
  std::string body = u32_le(static_cast<std::uint32_t>(json.size())) + "JSON" + json +
                     u32_le(static_cast<std::uint32_t>(bin.size())) + std::string("BIN\0", 4) + bin;
  // The total length counts the 12-byte header itself: the magic, the container version 2 and this
  // length field.
  return "glTF" + u32_le(2) + u32_le(static_cast<std::uint32_t>(12 + body.size())) + body;
}

// The show_visual tool's example: a tab switch between two metrics.
constexpr std::string_view example_script = R"lua(
local s = ui.state { metric = "p95" }
local data = { { region = "us-east", p95 = 182, p99 = 240 }, { region = "eu-west", p95 = 140, p99 = 210 } }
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

// Needs publishes of at least 1, because the percentile at the end indexes into the collected
// times; main() skips the call for 0.
double publish_p99_ms(int argc, char** argv, long publishes) {
  using tessarin::bench::Engine;
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("visual-publish-bench");
  // Declared outside the block below so the times outlive the engine, whose scope closes before
  // its folder is deleted.
  std::vector<double> times;
  {
    Engine engine(program, folder, {{"TESSARIN_MOCK_QUESTION", "1"}});
    // Each call takes the next id, so no two requests on this connection share one.
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    // Read from the running engine's data folder, because createChat has to name the device it is
    // for.
    const auto device = tessarin::bench::slurp(engine.data() / "device-id");
    const auto project = folder / "project";
    std::filesystem::create_directories(project);
    // The device id and the project path are pasted into the JSON unescaped, so neither may
    // contain a quote or a backslash.
    auto made = client.call(id++, "Mutate",
                            R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":")" +
                                project.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})");
    if (made != R"({"ok":true})") die("createChat: " + made);
    auto queued = client.call(id++, "QueueCommand",
                              R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"go",)"
                              R"("cwd":")" + project.string() + R"(","sandbox":"workspace-write","harness":"mock"}}})");
    // Only the start of the reply is compared, as the command id after it isn't known in advance.
    if (!queued.starts_with(R"({"commandId":")")) die("QueueCommand: " + queued);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // Both literals carry explicit lengths: this one contains zero bytes, at which a plain C
    // string would stop.
    png += std::string("\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x40\x08\x02\0\0\0\0\0\0\0", 25);
    // Two triangles keep the model tiny, so this figure is about publishing rather than model
    // size. Base64 has no characters that JSON must escape, so it is joined in directly.
    const std::string assets = R"({"model.glb":")" + tessarin::bytes::base64_encode(large_glb(2)) +
                               R"(","logo.png":")" + tessarin::bytes::base64_encode(png) + R"("})";
    namespace json = tessarin::json;
    // The script holds quotes and newlines, so it goes through the JSON writer. The parameters are
    // built once, which keeps their encoding out of the timed calls.
    const std::string params = R"({"chatId":"c1","title":"Latency","script":)" +
                               json::write(json::Value(std::string(example_script))) + R"(,"assets":)" + assets + "}";
    // The mock turn takes a moment to start.
    for (int i = 0;; ++i) {
      auto published = client.call(id++, "PublishVisual", params);
      if (published.starts_with(R"({"id":"v:)")) break;
      // Gives up after about ten seconds: 501 pauses of 20 ms between attempts. These first
      // attempts aren't timed.
      if (i > 500) die("PublishVisual: " + published);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (long i = 0; i < publishes; ++i) {
      auto start = Clock::now();
      auto published = client.call(id++, "PublishVisual", params);
      // The time is stored before the reply is checked, so the comparison doesn't count; a bad
      // reply ends the whole run instead of being dropped from the sample.
      times.push_back(ms_since(start));
      if (!published.starts_with(R"({"id":"v:)")) die("PublishVisual: " + published);
    }
  }
  std::filesystem::remove_all(folder);
  std::sort(times.begin(), times.end());
  // Nearest-rank percentile, counted from one and then shifted to an index: 100 calls give rank
  // 99, index 98, the second slowest. With 10 calls ceil(9.9) = 10 picks the slowest.
  return times[std::min(times.size() - 1, static_cast<std::size_t>(std::ceil(0.99 * times.size())) - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round is forced, so each best-of value below leaves its infinite start and the
  // ratio is a real number.
  const long rounds = std::clamp(flag(argc, argv, "--rounds", 7), 1L, 100L);
  const long publishes = std::clamp(flag(argc, argv, "--publishes", 100), 0L, 10000L);

  const std::string pass = raymarching_pass();
  // check_shader_pass is given the bare pass, but the external validator needs a complete shader,
  // so the head, the pass with its precision lines blanked and the entry wrapper are joined here.
  const std::string source = shader_head({}) + blank_precision_lines(pass) + std::string(shader_entry_wrapper);
  double shader_ms = std::numeric_limits<double>::infinity();
  double glslang_ms = std::numeric_limits<double>::infinity();
  // Both checkers run in every round, so a slow spell of the machine tends to touch both sides of
  // the ratio.
  for (long r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto checked = check_shader_pass(pass, {}, nullptr, {.clock = tessarin::rt::system_clock()});
    // Measured before the result is tested, so building an error message never counts as checking
    // time.
    shader_ms = std::min(shader_ms, ms_since(start));
    if (!checked) die("the pass was refused: " + checked.error());
    glslang_ms = std::min(glslang_ms, glslang_validator_ms(source));
  }

  // Built once, outside the timed loop; only parsing is measured.
  const std::string glb = large_glb(max_model_triangles);
  double model_ms = std::numeric_limits<double>::infinity();
  for (long r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto model = parse_model(glb);
    model_ms = std::min(model_ms, ms_since(start));
    if (!model) die("the model was refused: " + model.error());
    // Guards the figure: a loader that dropped triangles would otherwise look faster.
    if ((*model)->triangles.size() != max_model_triangles) die("the model lost triangles");
  }

  // Kept as text so that a skipped server run prints a bare JSON null where a number would stand.
  std::string p99 = publishes > 0 ? fmt::format("{:.2f}", publish_p99_ms(argc, argv, publishes)) : "null";
  std::printf("{\"shader_ratio\":%.3f,\"shader_ms\":%.2f,\"glslang_ms\":%.2f,\"model_ms\":%.2f,\"publish_p99_ms\":%s}\n",
              shader_ms / glslang_ms, shader_ms, glslang_ms, model_ms, p99.c_str());
  return 0;
}
