// The identity rules: labels, fingerprints and the registry file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/read_file.hpp"
#include "engine/previews/fingerprint.hpp"
#include "engine/previews/labels.hpp"
#include "engine/previews/names.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

TEST(LabelSlug, TableOfNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My App (beta)", "my-app-beta"},
      {"__init__", "init"},
      {"--Hello__World--", "hello-world"},
      {"", "project"},
      {"\xc3\xa9\xc3\xa8\xc3\xa0", "project"},      // only non-ASCII letters
      {"caf\xc3\xa9 bar", "caf-bar"},               // one '-' per character run
      {"My Shop", "my-shop"},
      {std::string(60, 'A'), std::string(48, 'a')},
      {std::string(47, 'a') + "-b", std::string(47, 'a')},  // cut at 48 bytes, then trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(label_slug(in), out) << in;
}

TEST(UniqueLabel, NumbersFromTwoAfterTheFirst48Bytes) {
  EXPECT_EQ(unique_label("web", {}), "web");
  EXPECT_EQ(unique_label("web", {"web", "web-2"}), "web-3");
  const std::string long_name(63, 'x');
  EXPECT_EQ(unique_label(long_name, {}), std::string(58, 'x'));
  EXPECT_EQ(unique_label(long_name, {std::string(58, 'x')}), std::string(48, 'x') + "-2");
  // A base whose 48th byte is '-' keeps it before the number.
  const std::string dashed = std::string(47, 'a') + "-bbb";
  EXPECT_EQ(unique_label(dashed, {dashed}), std::string(47, 'a') + "--2");
  EXPECT_EQ(unique_label("trailing--", {}), "trailing");
}

TEST(NormalizeCommandLine, DropsWhatNamesThePort) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"vite", "--port", "5173"}, 5173, {"vite"}},
      {{"vite", "--port=5174"}, 5174, {"vite"}},
      {{"node", "srv.js", "-p", "4000", "--inspect-port", "9229"}, 5000, {"node", "srv.js"}},
      // The port itself goes first, so "-p" then swallows the next argument.
      {{"node", "srv.js", "-p", "4000", "--inspect-port", "9229"}, 4000, {"node", "srv.js", "9229"}},
      {{"env", "PORT=3000", "node", "a.js", "--inspect-port=1"}, 3000, {"env", "node", "a.js"}},
      {{"python3", "-m", "http.server", "8000"}, 8000, {"python3", "-m", "http.server"}},
      {{"python3", "-m", "http.server", "+8001", "99999"}, 8000, {"python3", "-m", "http.server", "99999"}},
      {{"node", "a.js", "8000", "+3000"}, 3000, {"node", "a.js", "8000"}},
      {{"node", "+", "-", ""}, 1, {"node", "+", "-", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_command_line(c.args, c.port), c.out) << ::testing::PrintToString(c.args);
}

TEST(ServiceFingerprint, SameServerOnAnotherPortKeepsItsFingerprint) {
  const std::filesystem::path cwd = "/home/u/shop";
  EXPECT_EQ(service_fingerprint(cwd, {"vite", "--port", "5173"}, 5173),
            service_fingerprint(cwd, {"vite", "--port=5174"}, 5174));
  EXPECT_EQ(service_fingerprint(cwd, {"python3", "-m", "http.server", "8000"}, 8000),
            service_fingerprint(cwd, {"python3", "-m", "http.server", "8001"}, 8001));
  EXPECT_NE(service_fingerprint(cwd, {"vite"}, 1), service_fingerprint("/home/u/other", {"vite"}, 1));
  // The folder, a NUL, the arguments joined with NUL.
  EXPECT_EQ(service_fingerprint("/a", {"x", "y"}, 1), bytes::sha256_hex(std::string("/a\0x\0y", 6)));
  EXPECT_EQ(service_fingerprint("/a", {}, 1), bytes::sha256_hex(std::string("/a\0", 3)));
  EXPECT_EQ(service_fingerprint("/a", {}, 1).size(), 64u);
}

TEST(DisplayName, GenericServersNamedByArgumentsThenFolder) {
  const DevServerKind node{"Node HTTP server", 50};
  EXPECT_EQ(display_name(node, {"node", "server/api.js"}, "/p/docs"), "API");
  EXPECT_EQ(display_name(node, {"node", "server.js"}, "/p/docs"), "Docs");
  EXPECT_EQ(display_name(node, {"node", "API-Server.ts"}, "/p"), "API");
  EXPECT_EQ(display_name(node, {"node", "main.js"}, "/p/documentation"), "Docs");
  EXPECT_EQ(display_name(node, {"node", "main.js"}, "/p/web"), "Node HTTP server");
  EXPECT_EQ(display_name({"Vite", 100}, {"vite", "api.js"}, "/p/docs"), "Vite");
}

class Registry : public ::testing::Test {
protected:
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "profile" / "previews.json";
  void put(std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

TEST_F(Registry, SavesTheGoldenFormAndReadsItBack) {
  Names names;
  names.device_label = "desk";
  names.peer_labels = {{"dev-b", "laptop"}, {"dev-a", "phone"}};
  names.projects["/home/u/shop"] = {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", "shop",
                                    {{"6fa459ea-ee8a-4ca4-894e-db77e160355e", std::string(64, 'a'), "shop"}}};
  names.projects["/home/u/empty"] = {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "empty", {}};
  ASSERT_TRUE(save_names(file, names));  // the folder is created
  const std::string golden = R"({
  "device_label": "desk",
  "peer_labels": {
    "dev-a": "phone",
    "dev-b": "laptop"
  },
  "projects": {
    "/home/u/empty": {
      "id": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
      "label": "empty",
      "services": []
    },
    "/home/u/shop": {
      "id": "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
      "label": "shop",
      "services": [
        {
          "id": "6fa459ea-ee8a-4ca4-894e-db77e160355e",
          "fingerprint": ")" + std::string(64, 'a') + R"(",
          "label": "shop"
        }
      ]
    }
  }
})";
  EXPECT_EQ(fs::read_file(file).value_or(""), golden);
  // Only the registry is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), std::filesystem::directory_iterator()), 1);
  auto back = load_names(file, "Other Name");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, names);

  Names empty;
  empty.device_label = "x";
  ASSERT_TRUE(save_names(file, empty));
  EXPECT_EQ(fs::read_file(file).value_or(""), "{\n  \"device_label\": \"x\",\n  \"peer_labels\": {},\n  \"projects\": {}\n}");
}

TEST_F(Registry, LoadsDefaultsAndRefusesBrokenFiles) {
  // Missing: empty, the label from the device name.
  auto missing = load_names(file, "Ann's MacBook Pro");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->device_label, "ann-s-macbook-pro");
  EXPECT_TRUE(missing->projects.empty());

  put(R"({"device_label": "", "projects": {}, "extra": [1, 2]})");
  auto minimal = load_names(file, "Box");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->device_label, "box");
  EXPECT_TRUE(minimal->peer_labels.empty());

  put(R"(["desk", {"d": "l"}, {}])");
  auto array_form = load_names(file, "Box");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->peer_labels.at("d"), "l");

  struct Case {
    std::string text;
    std::string cause;
  };
  const std::vector<Case> broken = {
      {R"({"device_label": "box"})", "missing field `projects`"},
      {R"({"projects": {}})", "missing field `device_label`"},
      {R"({"device_label": "b", "projects": {"/p": {"id": "i", "label": "l"}}})", "missing field `services`"},
      {R"({"device_label": "b", "projects": {"/p": {"id": "i", "label": "l", "services": [{"id": "s", "label": "x"}]}}})",
       "missing field `fingerprint`"},
      {R"({"device_label": "a", "device_label": "b", "projects": {}})", "duplicate field `device_label`"},
      {R"({"device_label": "b", "projects": {}} x)", ""},
      {"", ""},
  };
  for (const auto& c : broken) {
    put(c.text);
    auto r = load_names(file, "Box");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "invalid preview identity registry") << c.text;
    ASSERT_FALSE(r.error().causes().empty()) << c.text;
    if (!c.cause.empty()) {
      EXPECT_NE(r.error().causes()[0].find(c.cause), std::string::npos) << r.error().chain_text();
    }
  }
}

}  // namespace
}  // namespace tessarin::engine::previews
