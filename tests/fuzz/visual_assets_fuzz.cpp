// Feeds arbitrary bytes to what a published visual's outside input reaches
// before any script line runs: the glTF model loader, the image header probe
// and the shader check (its wrapping, and the checker child when it is
// installed beside this program). The first byte picks the target. Nothing
// may crash, hang or leak; a loaded model keeps its caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "visuals/images/image_probe.hpp"
#include "visuals/model/model.hpp"
#include "visuals/shaders/shader_check.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto model = tessarin::visuals::parse_model(bytes);
      if (model) {
        check(!(*model)->triangles.empty());
        check((*model)->triangles.size() <= tessarin::visuals::max_model_triangles);
        for (const auto& triangle : (*model)->triangles) check(triangle.material < (*model)->materials.size());
      } else {
        check(!model.error().empty());
      }
      break;
    }
    case 1: {
      auto probed = tessarin::visuals::probe_image_asset(bytes);
      if (probed) {
        check(probed->width >= 1 && probed->width <= tessarin::visuals::max_image_side);
        check(probed->height >= 1 && probed->height <= tessarin::visuals::max_image_side);
      }
      break;
    }
    default: {
      std::string blanked = tessarin::visuals::blank_precision_lines(bytes);
      check(blanked.size() <= bytes.size());
      tessarin::visuals::ShaderCheckLimits limits{.clock = tessarin::rt::system_clock()};
      limits.cpu_time = std::chrono::milliseconds(1000);
      limits.wall_time = std::chrono::milliseconds(5000);
      auto checked = tessarin::visuals::check_shader_pass(bytes, {"speed", "size"}, nullptr, limits);
      if (!checked) check(!checked.error().empty());
      break;
    }
  }
  return 0;
}
