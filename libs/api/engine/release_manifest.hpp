// The records of the engine's release feed: manifest.json, naming the
// newest release's version and each of its files' SHA-256 digests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json/record.hpp"

namespace tessarin::api {

struct ReleaseFile {
  // Hexadecimal; compared without regard to case or surrounding blanks.
  std::optional<std::string> sha256;
  friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};
TESSARIN_JSON_RECORD(ReleaseFile, "FileMeta", (sha256, "sha256", default_absent));

struct ReleaseManifest {
  std::string version;
  std::map<std::string, ReleaseFile> files;  // by file name
};
TESSARIN_JSON_RECORD(ReleaseManifest, "Manifest",
  (version, "version", required),
  (files, "files", defaulted));

}  // namespace tessarin::api
