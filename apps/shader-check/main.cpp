// tessarin-shader-check: parses one GLSL fragment shader from standard input
// with glslang (Vulkan rules) and validates its SPIR-V with SPIRV-Tools.
// The engine runs it as a child under time and memory limits, since a
// shader's preprocessor can be made to expand without end.
//
// Answers on standard output with one of:
//   ok
//   parse <line>\n<message>     (<line> is "-" when the error has no position)
//   validate\n<message>
// and exits 0; exit status 2 when standard input cannot be read.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>

namespace {

// The first "ERROR: " entry of glslang's log: its line and its text.
std::pair<std::optional<long>, std::string> first_error(const std::string& log) {
  auto at = log.find("ERROR: ");
  if (at == std::string::npos) return {std::nullopt, ""};
  std::string entry = log.substr(at + 7, log.find('\n', at) - at - 7);
  // "0:12: 'x' : undeclared identifier": string number, line, then the text.
  auto colon = entry.find(':');
  auto second = colon == std::string::npos ? std::string::npos : entry.find(':', colon + 1);
  if (colon != std::string::npos && second != std::string::npos && colon > 0) {
    std::string number = entry.substr(colon + 1, second - colon - 1);
    bool digits = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      std::string text = entry.substr(second + 1);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      long line = std::stol(number);
      return {line > 0 ? std::optional<long>(line) : std::nullopt, text};
    }
  }
  return {std::nullopt, entry};
}

}  // namespace

int main() {
  std::string source((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!std::cin.eof() && std::cin.fail()) return 2;
  glslang::InitializeProcess();
  int answer = 0;
  {
    glslang::TShader shader(EShLangFragment);
    const char* text = source.c_str();
    int length = static_cast<int>(source.size());
    shader.setStringsWithLengths(&text, &length, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, EShLangFragment, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
    auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
      auto [line, message] = first_error(shader.getInfoLog());
      std::cout << "parse " << (line ? std::to_string(*line) : "-") << "\n" << message;
    } else {
      glslang::TProgram program;
      program.addShader(&shader);
      if (!program.link(messages)) {
        auto [line, message] = first_error(program.getInfoLog());
        std::cout << "parse " << (line ? std::to_string(*line) : "-") << "\n" << message;
      } else {
        std::vector<unsigned int> spirv;
        glslang::GlslangToSpv(*program.getIntermediate(EShLangFragment), spirv);
        spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_0);
        std::string problem;
        tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
          if (problem.empty()) problem = m;
        });
        if (!tools.Validate(spirv)) {
          std::cout << "validate\n" << (problem.empty() ? std::string("invalid SPIR-V") : problem);
        } else {
          std::cout << "ok\n";
        }
      }
    }
  }
  glslang::FinalizeProcess();
  std::cout.flush();
  return answer;
}
