// The WatchPreviews items: which services a chat's project shows, its
// name and remote flag, and the params' reading errors.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/previews/preview_params.hpp"
#include "base/json/codec.hpp"
#include "engine/previews/previews_watch.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::previews {
namespace {

// The hostname follows from the id: service "a" answers at d.a.localhost. Fields not set here keep
// their defaults.
PreviewService service(std::string id, std::string device, std::string cwd) {
  PreviewService s;
  s.id = std::move(id);
  s.device_id = std::move(device);
  s.project_cwd = std::move(cwd);
  s.hostname = "d." + s.id + ".localhost";
  return s;
}

std::vector<std::string> ids(const PreviewsItem& item) {
  std::vector<std::string> out;
  for (const auto& s : item.services) out.push_back(s.id);
  return out;
}

// The device key is compared letter for letter, so "Dev" is not "dev". The folder is compared by
// path components: a trailing or doubled slash makes no difference, while a shared beginning such
// as /home/u/sho, or the parent /home/u, is no match. A chat without a folder matches nothing.
TEST(PreviewMatches, KeyExactlyAndFolderByComponents) {
  EXPECT_TRUE(preview_matches("dev", "/home/u/shop", "dev", "/home/u/shop"));
  EXPECT_TRUE(preview_matches("dev", "/home/u/shop/", "dev", "/home/u/shop"));
  EXPECT_TRUE(preview_matches("dev", "/home//u/shop", "dev", "/home/u/shop"));
  EXPECT_FALSE(preview_matches("dev", "/home/u/shop", "Dev", "/home/u/shop"));
  EXPECT_FALSE(preview_matches("dev", std::nullopt, "dev", "/home/u/shop"));
  EXPECT_FALSE(preview_matches("dev", "/home/u/sho", "dev", "/home/u/shop"));
  EXPECT_FALSE(preview_matches("dev", "/home/u", "dev", "/home/u/shop"));
}

TEST(PreviewsItem, ALocalChatShowsItsCanonicalFoldersServicesInOrder) {
  test::TempDir dir;
  // The temporary directory may itself lie behind a link, so it is resolved here; "shop" is
  // appended afterwards because it does not exist yet.
  const auto real = std::filesystem::canonical(dir.path()) / "shop";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  PreviewSnapshot snapshot;
  // "b" has the right folder on another device, and "c" has the right device but the folder
  // shop-2, which begins with the same text. That leaves "a" and "d", in the snapshot's order.
  snapshot.services = {service("a", "here", real.string()), service("b", "other", real.string()),
                       service("c", "here", real.string() + "-2"), service("d", "here", real.string())};
  snapshot.error = "Local previews could not listen on port 7331: Address already in use";
  // The chat's folder is written through a link: made canonical first.
  auto item = previews_item(snapshot, "here", "here", (dir.path() / "link").string());
  EXPECT_EQ(ids(item), (std::vector<std::string>{"a", "d"}));
  EXPECT_FALSE(item.remote);
  // The name comes from the resolved folder, otherwise it would be "link".
  EXPECT_EQ(item.project_name, "shop");
  EXPECT_EQ(item.proxy_port, 7331);
  EXPECT_EQ(item.error, snapshot.error);
  // The 13 characters are the opening brace, the quoted key, the colon and the bracket: services
  // is the first key and is written as an array.
  EXPECT_EQ(json::write(json::to_value(item)).substr(0, 13), R"({"services":[)");
}

TEST(PreviewsItem, ARemoteChatKeepsItsDevicesServicesAndAMissingRowShowsNone) {
  PreviewSnapshot snapshot;
  snapshot.services = {service("a", "here", "/w/site"), service("b", "laptop", "/w/site")};
  // The folder need not exist here, since it belongs to "laptop". Its trailing slash spoils
  // neither the match nor the name "site".
  auto remote = previews_item(snapshot, "here", "laptop", "/w/site/");
  EXPECT_EQ(ids(remote), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(remote.remote);
  EXPECT_EQ(remote.project_name, "site");
  // No row: no device, no folder.
  auto missing = previews_item(snapshot, "here", "", std::nullopt);
  EXPECT_TRUE(missing.services.empty());
  // The empty device key differs from "here", so the item counts as remote although it shows
  // nothing.
  EXPECT_TRUE(missing.remote);
  EXPECT_EQ(missing.project_name, std::nullopt);
  EXPECT_EQ(json::write(json::to_value(missing)),
            R"({"services":[],"proxyPort":7331,"error":null,"projectName":null,"remote":true})");
}

TEST(WatchPreviewsParams, ReadingErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "invalid length 0, expected struct WatchPreviewsParams with 1 element"},
      {"{}", "missing field `chatId`"},
      {R"("x")", R"(invalid type: string "x", expected struct WatchPreviewsParams)"},
  };
  for (const auto& [text, error] : cases) {
    auto r = json::read<api::WatchPreviewsParams>(std::string_view(text));
    ASSERT_FALSE(r) << text;
    // The expected text is searched for inside the message, which leaves room for more text around
    // it.
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
  }
  // A struct may also be written as an array of its fields in order, which is why "[]" above fails
  // on its length and not on its type.
  EXPECT_EQ(json::read<api::WatchPreviewsParams>(std::string_view(R"(["c1"])"))->chat_id, "c1");
}

}  // namespace
}  // namespace tessarin::engine::previews
