// A loopback npm registry for tests and benches: serves the package
// documents and tarballs of a folder of packed packages (`npm pack`
// output), so the real `npm install` runs offline against it. Each
// tarball's own package.json (read with the real `tar`) becomes its
// version's entry, with the tarball's sha512 integrity; the newest
// plain version is "latest". Versions another one names as an
// optional platform package but the folder lacks get entries for
// their platform and no tarball, so npm skips them as it would skip a
// foreign platform's package. A version's tarball may be cut off
// part way.
//
// Header-only. Built once; the server runs on its own thread (see
// FakeHttpServer) and is safe to use from any thread.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/base64.hpp"
#include "support/captured_run.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::test {

class FakeNpmRegistry {
public:
  explicit FakeNpmRegistry(const std::filesystem::path& packs) {
    std::map<std::string, boost::json::object> documents;  // by package name
    for (const auto& entry : std::filesystem::directory_iterator(packs)) {
      if (entry.path().extension() != ".tgz") continue;
      auto manifest = read_manifest(entry.path());
      if (!manifest) continue;
      const std::string name(manifest->at("name").as_string());
      const std::string version(manifest->at("version").as_string());
      const std::string bytes = read_all(entry.path());
      const std::string tarball = "/" + name + "/-/" + name.substr(name.find('/') + 1) + "-" + version + ".tgz";
      const std::string integrity = "sha512-" + sha512_base64(bytes);
      (*manifest)["dist"] = {{"tarball", server_.base() + tarball}, {"integrity", integrity}};
      tarballs_[name + "@" + version] = {tarball, bytes, integrity};
      auto& doc = documents[name];
      doc["name"] = name;
      if (!doc.contains("versions")) doc["versions"] = boost::json::object();
      doc["versions"].as_object()[version] = *manifest;
      versions_[name].push_back(version);
      server_.set(tarball, FakeHttpServer::Reply(200, {{"Content-Type", "application/octet-stream"}}, bytes));
      ++packages_;
    }
    for (auto& [name, doc] : documents) {
      add_foreign_platforms(name, doc);
      std::string latest;
      for (const auto& v : versions_[name])
        if (v.find('-') == std::string::npos && v > latest) latest = v;
      doc["dist-tags"] = {{"latest", latest}};
      const std::string body = boost::json::serialize(doc);
      const FakeHttpServer::Reply reply(200, {{"Content-Type", "application/json"}}, body);
      std::string escaped = name;
      if (auto slash = escaped.find('/'); slash != std::string::npos) escaped.replace(slash, 1, "%2f");
      server_.set("/" + name, reply);
      server_.set("/" + escaped, reply);
    }
  }
  FakeNpmRegistry(const FakeNpmRegistry&) = delete;
  FakeNpmRegistry& operator=(const FakeNpmRegistry&) = delete;

  // The registry address for `npm_config_registry`.
  std::string url() const { return server_.base() + "/"; }
  std::size_t packages() const { return packages_; }
  // The npm integrity ("sha512-…") of a served version; empty when none.
  std::string integrity(const std::string& name, const std::string& version) const {
    auto it = tarballs_.find(name + "@" + version);
    return it == tarballs_.end() ? std::string() : it->second.integrity;
  }
  // From now on the version's tarball download closes after `bytes` bytes.
  void cut_tarball(const std::string& name, const std::string& version, std::size_t bytes) {
    const auto& served = tarballs_.at(name + "@" + version);
    FakeHttpServer::Reply cut(200, {{"Content-Type", "application/octet-stream"}}, served.bytes);
    cut.cut_after = bytes;
    server_.set(served.target, std::move(cut));
  }
  // How many tarballs npm fetched.
  std::size_t tarball_requests() const {
    std::size_t n = 0;
    for (const auto& seen : server_.requests())
      if (seen.target.ends_with(".tgz")) ++n;
    return n;
  }

private:
  static std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static std::optional<boost::json::object> read_manifest(const std::filesystem::path& tgz) {
    auto tar = find_program("tar");
    if (!tar) return std::nullopt;
    auto run = run_captured({*tar, "-xOzf", tgz.string(), "package/package.json"}, {{"PATH", "/usr/bin:/bin"}});
    if (run.exit_code != 0) return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(run.out, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return value.as_object();
  }
  static std::string sha512_base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    return base64_of(std::string_view(reinterpret_cast<const char*>(digest), size));
  }
  // "npm:<name>@<version>-<os>-<cpu>" aliases the folder does not hold.
  void add_foreign_platforms(const std::string& name, boost::json::object& doc) {
    static const std::regex alias(R"(npm:(.+)@(.+-(linux|darwin|win32)-(x64|arm64)))");
    auto& versions = doc["versions"].as_object();
    std::vector<std::pair<std::string, boost::json::object>> extra;
    for (const auto& [v, manifest] : versions) {
      const auto* optional = manifest.as_object().if_contains("optionalDependencies");
      if (!optional || !optional->is_object()) continue;
      for (const auto& [dep, spec] : optional->as_object()) {
        std::smatch m;
        const std::string text(spec.as_string());
        if (!std::regex_match(text, m, alias) || m[1] != name || versions.contains(m[2].str())) continue;
        extra.push_back({m[2].str(), {{"name", name}, {"version", m[2].str()}, {"os", {m[3].str()}},
                                      {"cpu", {m[4].str()}},
                                      {"dist", {{"tarball", server_.base() + "/missing/" + m[2].str() + ".tgz"}}}}});
      }
    }
    for (auto& [v, manifest] : extra) versions[v] = std::move(manifest);
  }

  struct Tarball {
    std::string target;
    std::string bytes;
    std::string integrity;
  };
  FakeHttpServer server_;
  std::map<std::string, Tarball> tarballs_;  // by "name@version"; set at construction
  std::map<std::string, std::vector<std::string>> versions_;
  std::size_t packages_ = 0;
};

}  // namespace tessarin::test
