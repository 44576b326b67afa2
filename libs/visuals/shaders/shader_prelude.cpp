/*
 * Holds the fixed GLSL text that goes before and after a pass. The prelude declares the uniforms,
 * textures and output and gives them their short names through macros; the wrapper supplies main,
 * which calls the pass's mainImage.
 */
#include "visuals/shaders/shader_check.hpp"

namespace tessarin::visuals {

// #version has to stay the first line. Each line ends in a newline, since error lines are found by
// counting them. tessarin_inputs has 4 vec4s, room for the 16 values of max_shader_inputs. The
// macros pair each texture with a sampler: channels use tessarin_clamp, noise and textures
// tessarin_repeat. iTime, iTimeDelta and iFrame share one vec4, so the frame number is converted
// back to int.
const std::string_view shader_prelude =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform TessarinShader {\n"
    "    vec4 tessarin_resolution;\n"
    "    vec4 iMouse;\n"
    "    vec4 iCamera;\n"
    "    vec4 tessarin_time;\n"
    "    vec4 tessarin_inputs[4];\n"
    "    vec4 iChannelResolution[4];\n"
    "};\n"
    "layout(set = 0, binding = 1) uniform texture2D tessarin_channel0;\n"
    "layout(set = 0, binding = 2) uniform texture2D tessarin_channel1;\n"
    "layout(set = 0, binding = 3) uniform texture2D tessarin_channel2;\n"
    "layout(set = 0, binding = 4) uniform texture2D tessarin_channel3;\n"
    "layout(set = 0, binding = 5) uniform texture2D tessarin_noise;\n"
    "layout(set = 0, binding = 6) uniform sampler tessarin_clamp;\n"
    "layout(set = 0, binding = 7) uniform sampler tessarin_repeat;\n"
    "layout(set = 0, binding = 8) uniform texture2D tessarin_texture0;\n"
    "layout(set = 0, binding = 9) uniform texture2D tessarin_texture1;\n"
    "layout(set = 0, binding = 10) uniform texture2D tessarin_texture2;\n"
    "layout(set = 0, binding = 11) uniform texture2D tessarin_texture3;\n"
    "layout(location = 0) out vec4 tessarin_color;\n"
    "#define iChannel0 sampler2D(tessarin_channel0, tessarin_clamp)\n"
    "#define iChannel1 sampler2D(tessarin_channel1, tessarin_clamp)\n"
    "#define iChannel2 sampler2D(tessarin_channel2, tessarin_clamp)\n"
    "#define iChannel3 sampler2D(tessarin_channel3, tessarin_clamp)\n"
    "#define iNoise sampler2D(tessarin_noise, tessarin_repeat)\n"
    "#define iTexture0 sampler2D(tessarin_texture0, tessarin_repeat)\n"
    "#define iTexture1 sampler2D(tessarin_texture1, tessarin_repeat)\n"
    "#define iTexture2 sampler2D(tessarin_texture2, tessarin_repeat)\n"
    "#define iTexture3 sampler2D(tessarin_texture3, tessarin_repeat)\n"
    "#define iResolution (tessarin_resolution.xyz)\n"
    "#define iTime (tessarin_time.x)\n"
    "#define iTimeDelta (tessarin_time.y)\n"
    "#define iFrame (int(tessarin_time.z))\n";

// The leading newline ends the pass's last line; without it, a closing // comment would swallow
// what follows.
const std::string_view shader_entry_wrapper =
    "\n"
    "void main() {\n"
    "    vec4 color = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "    mainImage(color, gl_FragCoord.xy);\n"
    "    tessarin_color = color;\n"
    "}\n";

}  // namespace tessarin::visuals
