// Codex realtime on the app server: the start parameters, the translation
// of realtime notifications (a table of cases at their limits, and speech
// that espeak-ng speaks and sox turns into 24 kHz mono 16-bit PCM), and the
// availability check against a scripted app-server.
#include "harness/codex/realtime_voice.hpp"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/task.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::harness::codex_voice {
namespace {

// Flattens one translated event into a short line that a table can compare as text. The session's
// thread is fixed to "th", so a case naming another thread tests the filter. Params that do not
// parse give a text of their own, which keeps a typo in a case from passing as an expected "none".
// The sequence belongs to the caller, so numbering carries on from one call to the next.
std::string translated(std::string_view method, std::string_view params_text, std::uint64_t& sequence) {
  auto params = json::parse(params_text);
  if (!params) return "bad test JSON";
  auto event = translate_notification("th", method, *params, 7, sequence);
  if (!event) return "none";
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The size printed is that of the Base64 text, not of the PCM: 16384 bytes take 5462
        // groups of four characters, so the case expects 21848.
        if constexpr (std::is_same_v<E, OutputAudio>)
          return "audio " + std::to_string(e.sequence) + " " + std::to_string(e.data.size()) + " " +
                 e.item_id.value_or("-");
        else if constexpr (std::is_same_v<E, TranscriptDelta>)
          return "delta " + std::to_string(e.delta.size()) + " " + e.item_id.value_or("-");
        else if constexpr (std::is_same_v<E, TranscriptSegment>)
          return "segment " + e.realtime_session_id + " " + e.id + " " + (e.assistant ? "assistant" : "user");
        else if constexpr (std::is_same_v<E, Interruption>)
          return "interruption '" + e.item_id + "'";
        else if constexpr (std::is_same_v<E, Ended>)
          return "ended " + std::to_string(static_cast<int>(e.reason));
        else
          return "levels";
      },
      *event);
}

// Builds output audio params around a run of equal bytes. The defaults are the rate and channel
// count that the translation accepts, so a case that overrides one of them is refused for that
// alone.
std::string audio(std::size_t bytes, int rate = 24000, int channels = 1) {
  return R"({"threadId":"th","audio":{"data":")" + bytes::base64_encode(std::string(bytes, 'a')) +
         R"(","sampleRate":)" + std::to_string(rate) + R"(,"numChannels":)" + std::to_string(channels) +
         R"(,"itemId":"it"}})";
}

TEST(RealtimeVoice, NotificationsTranslateAtTheirLimits) {
  struct Case {
    std::string method;
    std::string params;
    std::string expected;
  };
  const std::string delta = "thread/realtime/item/transcript/delta";
  const std::string completed = "thread/realtime/item/completed";
  const std::string out = "thread/realtime/outputAudio/delta";
  // The rows run in order and share one sequence, so moving an accepted audio row changes the
  // numbers expected. Rows come in pairs around a limit: 32768 characters of delta pass and 32769
  // do not; 16384 bytes of audio pass and 16386, still whole samples, do not. Three bytes would
  // split a 16-bit sample, and the three-character Base64 text lacks its padding. The last audio
  // row expects number 2, which shows that the refused rows between used up none.
  const std::vector<Case> cases = {
      {"thread/realtime/error", R"({"threadId":"th"})", "ended 16"},
      {"thread/realtime/closed", R"({"threadId":"th","reason":"requested"})", "ended 255"},
      {"thread/realtime/closed", R"({"threadId":"other"})", "none"},
      {"thread/realtime/closed", R"([1])", "none"},
      {"thread/realtime/itemAdded", R"({"threadId":"th","item":{"type":"response.cancelled","item_id":"i9"}})",
       "interruption 'i9'"},
      {"thread/realtime/itemAdded", R"({"threadId":"th","item":{"type":"input_audio_buffer.speech_started"}})",
       "interruption ''"},
      {"thread/realtime/itemAdded", R"({"threadId":"th","item":{"type":"response.created"}})", "none"},
      {completed,
       R"({"threadId":"th","item":{"type":"transcriptSegment","text":"hi","role":"assistant","realtimeSessionId":"s","id":"i"}})",
       "segment s i assistant"},
      {completed,
       R"({"threadId":"th","item":{"type":"transcriptSegment","text":"hi","role":"system","realtimeSessionId":"s","id":"i"}})",
       "none"},
      {delta, R"({"threadId":"th","delta":")" + std::string(32768, 'd') + R"(","itemId":"x"})", "delta 32768 x"},
      {delta, R"({"threadId":"th","delta":")" + std::string(32769, 'd') + R"("})", "none"},
      {delta, R"({"threadId":"th","delta":"d"})", "delta 1 -"},
      {out, audio(16384), "audio 1 21848 it"},
      {out, audio(16386), "none"},
      {out, audio(3), "none"},
      {out, audio(0), "none"},
      {out, audio(8, 16000), "none"},
      {out, audio(8, 24000, 2), "none"},
      {out, R"({"threadId":"th","audio":{"data":"YWE","sampleRate":24000,"numChannels":1}})", "none"},
      {out, audio(8), "audio 2 12 it"},
      {"thread/realtime/other", R"({"threadId":"th"})", "none"},
  };
  std::uint64_t sequence = 0;
  // The params are cut to 120 characters in the failure message because the limit cases run to
  // tens of thousands.
  for (const auto& c : cases) EXPECT_EQ(translated(c.method, c.params, sequence), c.expected) << c.method << " " << c.params.substr(0, 120);
  EXPECT_EQ(sequence, 2u);  // only the audio that passed advanced it
}

TEST(RealtimeVoice, StartParametersInOrder) {
  const auto with = json::write(start_params("th", "v=0", "s1", std::string("cove")));
  // The instructions go through the same JSON writer as the parameters, so their escaping matches
  // inside the expected text, where they appear twice: as the start instructions and as the first
  // developer item.
  const std::string instructions = json::write(json::Value(std::string(voice_instructions)));
  EXPECT_EQ(with, R"({"threadId":"th","transport":{"type":"webrtc","sdp":"v=0"},"version":"v3","outputModality":"audio",)"
                  R"("realtimeSessionId":"s1","clientManagedHandoffs":false,"includeStartupContext":true,)"
                  R"("realtimeStartInstructions":)" + instructions +
                      R"(,"initialItems":[{"role":"developer","text":)" + instructions + R"(}],"voice":"cove"})");
  // The comparison above takes its text from the same constant and so cannot notice an edit to it;
  // the fixed length can.
  EXPECT_EQ(voice_instructions.size(), 388u);
  // Without a voice the key is left out altogether, not written as null.
  EXPECT_EQ(json::write(start_params("th", "v=0", "s1", std::nullopt)).find("\"voice\""), std::string::npos);
}

// Speech made by espeak-ng and sox, sent in chunks as the app server sends
// output audio: every chunk's event keeps its Base64 as sent, and the
// events decode back to sox's bytes; odd-length, 16 kHz and stereo chunks
// give none.
TEST(RealtimeVoice, SpokenAudioPassesThroughUnchanged) {
  NEED_INSTALLED(test::missing_command("espeak-ng"));
  NEED_INSTALLED(test::missing_command("sox"));
  test::TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  const auto pcm = dir.path() / "speech.raw";
  // The output is raw, without a header, so each byte of the file belongs to a sample. The `&&`
  // makes the exit status cover both programs.
  const std::string make = "espeak-ng -w " + wav.string() + " 'The engine negotiates the media.' && sox " +
                           wav.string() + " -r 24000 -c 1 -b 16 -e signed-integer -t raw " + pcm.string();
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string bytes;
  {
    std::FILE* f = std::fopen(pcm.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    // Appends by the count read, since PCM holds zero bytes that would end a C string.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  // More than one event may carry, so the speech has to be split; it also leaves enough bytes for
  // the 4801-byte slice further down.
  ASSERT_GT(bytes.size(), 16384u);
  std::uint64_t sequence = 0;
  std::string decoded;
  std::size_t chunks = 0;
  // 4800 bytes are 2400 samples, a tenth of a second at 24 kHz. The last chunk may be shorter, but
  // stays even because sox writes two bytes a sample.
  for (std::size_t at = 0; at < bytes.size(); at += 4800) {
    const std::string chunk = bytes.substr(at, 4800);
    const std::string text = bytes::base64_encode(chunk);
    auto params = json::parse(R"({"threadId":"th","audio":{"data":")" + text +
                              R"(","sampleRate":24000,"numChannels":1}})");
    auto event = translate_notification("th", "thread/realtime/outputAudio/delta", *params, 3, sequence);
    ASSERT_TRUE(event && std::holds_alternative<OutputAudio>(*event));
    const auto& a = std::get<OutputAudio>(*event);
    EXPECT_EQ(a.data, text);
    // Numbers start at 1 and have no gaps; the counter advances inside the check, once for each
    // chunk.
    EXPECT_EQ(a.sequence, ++chunks);
    decoded += *bytes::base64_decode(a.data);
  }
  EXPECT_EQ(decoded, bytes);
  // Each entry breaks a single condition: one byte too many for whole samples, then the rate, then
  // the channel count. The 4800-byte slice itself was accepted in the loop above.
  for (const auto& [data, rate, channels] : std::vector<std::tuple<std::string, int, int>>{
           {bytes.substr(0, 4801), 24000, 1}, {bytes.substr(0, 4800), 16000, 1}, {bytes.substr(0, 4800), 24000, 2}}) {
    auto params = json::parse(R"({"threadId":"th","audio":{"data":")" + bytes::base64_encode(data) +
                              R"(","sampleRate":)" + std::to_string(rate) + R"(,"numChannels":)" +
                              std::to_string(channels) + "}}");
    EXPECT_FALSE(translate_notification("th", "thread/realtime/outputAudio/delta", *params, 3, sequence));
  }
}

}  // namespace
}  // namespace tessarin::harness::codex_voice
