// A fake `ssh` for tests of SSH host aliases: a shell script named ssh in
// its own folder (put that folder first on PATH) that answers "-G <alias>"
// with the configuration lines real ssh prints, its "hostname" line taken
// from the test's alias table (an unknown alias maps to itself, as ssh
// does), and logs every argument list it was given, one line each. Real
// `ssh -G` reads the passwd entry's home, not HOME, so tests cannot point
// it at a configuration of their own.
//
// Header-only; the folder is removed with the object.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace tessarin::test {

class FakeSsh {
public:
  explicit FakeSsh(const std::map<std::string, std::string>& aliases) {
    auto script = bin() / "ssh";
    std::filesystem::create_directories(bin());
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$*\" >> '" << log().string() << "'\n"
        << "[ \"$1\" = -G ] || exit 255\n"
        << "case \"$2\" in\n";
    for (const auto& [alias, host] : aliases)
      out << "  '" << alias << "') host='" << host << "' ;;\n";
    out << "  *) host=\"$2\" ;;\n"
        << "esac\n"
        << "printf 'host %s\\nuser git\\nhostname %s\\nport 22\\n' \"$2\" \"$host\"\n";
    out.close();
    ::chmod(script.c_str(), 0755);
  }

  // The folder to put first on PATH.
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path log() const { return dir_ / "ssh.log"; }
  // Every argument list given so far, one line each.
  std::string calls() const {
    std::ifstream in(log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  TempDir dir_;
};

}  // namespace tessarin::test
