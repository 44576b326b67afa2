/*
 * Checks which profile folder a workspace scope and a sign-in lead to, and the form of the folder
 * names used for accounts. The first test loads profiles from one temporary data folder, for the
 * local scope and then for in-memory account sessions. The second calls the naming function alone,
 * so the path checks in the first can rely on it.
 */
#include "engine/auth/profile.hpp"

#include <set>

#include "support.hpp"

namespace tessarin::engine {
namespace {

using testing::TempDir;

std::shared_ptr<auth::Auth> signed_in_as(const std::filesystem::path& data, std::optional<std::string> org,
                                         std::string user) {
  auth::StoredSession session{"refresh", auth::AuthUser{std::move(user), "u@example.com", std::nullopt},
                              std::move(org)};
  auto config = auth::AuthConfig::development("http://edge", data);
  config.client_id = "client";
  return std::make_shared<auth::Auth>(config, session, true, std::nullopt, rt::system_clock());
}

TEST(Profile, TheLocalScopeServesTheLocalProfileAndAnAccountItsOwnFolder) {
  TempDir dir;
  EngineSettings settings;
  settings.data_dir = dir.path() / "data";
  auto local_auth =
      auth::load_session(auth::AuthConfig::development("http://edge", settings.data_dir), rt::system_clock());
  auto local = auth::load_local_profile(settings, *local_auth, WorkspaceScope::Local);
  // Two layers: the outer result holds an error or a value, and that value may itself be empty.
  // The message is read only when the outer one failed, since a success has no error to show.
  ASSERT_TRUE(local && *local) << (local ? "" : local.error().message());
  EXPECT_EQ((*local)->profile_dir, settings.data_dir / "profiles" / "local");
  EXPECT_EQ((*local)->uploads_dir, settings.data_dir / "profiles" / "local" / "uploads");
  EXPECT_FALSE((*local)->from_organization) << "the preview coordinator does not run for it";

  auto account = auth::load_local_profile(settings, *signed_in_as(settings.data_dir, "org-1", "user-1"),
                                          WorkspaceScope::Synced);
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->org_id, "org-1");
  EXPECT_EQ((*account)->user_id, "user-1");
  EXPECT_EQ((*account)->profile_dir.parent_path(), settings.data_dir / "profiles");
  EXPECT_EQ((*account)->profile_dir.filename(), auth::account_profile_folder_name("org-1", "user-1"));
  EXPECT_EQ((*account)->uploads_dir, (*account)->profile_dir / "uploads");
  EXPECT_TRUE((*account)->from_organization);
  // Both ends see the same local profile id file.
  EXPECT_TRUE(std::filesystem::is_regular_file(settings.data_dir / "local-profile.json"));

  // A user without an organization gets no synced profile, yet this is no error: the call succeeds
  // with an empty value.
  auto no_org = auth::load_local_profile(settings, *signed_in_as(settings.data_dir, std::nullopt, "user-1"),
                                         WorkspaceScope::Synced);
  ASSERT_TRUE(no_org);
  EXPECT_FALSE(*no_org);
}

TEST(Profile, AccountFolderNamesAreDistinctPlainNamesWhateverTheIds) {
  // The first and fourth pairs both join to "org-1user-1", so a name built from the bare
  // concatenation would collide. The explicit length 3 keeps the NUL byte inside the id.
  const std::pair<std::string, std::string> accounts[] = {
      {"org-1", "user-1"}, {"org-1", "user-2"}, {"org-2", "user-1"}, {"org-1u", "ser-1"},
      {"../..", "/etc"},   {"local", ""},       {"", ""},            {std::string("a\0b", 3), "c"},
  };
  std::set<std::string> seen;
  for (const auto& [org, user] : accounts) {
    auto name = auth::account_profile_folder_name(org, user);
    SCOPED_TRACE(name);
    // "account-" takes 8 characters and 32 lowercase hex digits follow, so no separator or dot
    // from an id such as "../.." reaches the path.
    EXPECT_EQ(name.size(), 8u + 32u);
    EXPECT_TRUE(name.starts_with("account-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    // insert reports false for a name already seen, which makes any collision fail here.
    EXPECT_TRUE(seen.insert(name).second);
  }
  EXPECT_EQ(auth::account_profile_folder_name("org-1", "user-1"), auth::account_profile_folder_name("org-1", "user-1"));
}

}  // namespace
}  // namespace tessarin::engine
