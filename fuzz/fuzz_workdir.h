// What the fuzz targets that run the whole program share: a private
// temporary directory, removed at exit, in which dorva_main runs; reading
// and writing its files; and the compact form of a cut file that lets
// mutations land on the header lines rather than on the padding.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver.h"
#include "fuzz_support.h"
#include "options.h"

namespace fuzz {

inline std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return bytes;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// A compact cut file made whole: its header text up to and including the
// first 0x1A byte, padded with newlines and closed with 0x1A at offset 1023
// as the chop pads it, then its data. A text of more than 1023 bytes before
// the 0x1A, or one without it, is taken as it stands.
inline std::string expand_compact(std::string_view piece) {
  const size_t end = piece.find('\x1a');
  if (end == std::string_view::npos || end + 1 > kHeader - 1) return std::string(piece);
  std::string bytes(piece.substr(0, end + 1));
  bytes.resize(kHeader - 1, '\n');
  bytes += '\x1a';
  bytes += piece.substr(end + 1);
  return bytes;
}

// The one work directory of a fuzz process, made by make() from
// LLVMFuzzerInitialize and removed with its files at exit.
class WorkDir {
 public:
  static void make(const char* label) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + label + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
    start_dir_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_dir_ < 0) std::abort();
    std::atexit([] {
      clear();
      ::rmdir(path_.c_str());
    });
  }

  static std::string at(const std::string& name) { return path_ + "/" + name; }

  static std::set<std::string> names() {
    std::set<std::string> all;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") all.insert(name);
      }
      closedir(d);
    }
    return all;
  }

  // Every file with its bytes.
  static std::map<std::string, std::string> contents() {
    std::map<std::string, std::string> all;
    for (const std::string& name : names()) all[name] = read_file(at(name)).value_or("");
    return all;
  }

  static void clear() {
    for (const std::string& name : names()) ::unlink(at(name).c_str());
  }

  // Runs the whole program with `args` in the directory; its exit status.
  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string arg0 = "dorva";
    argv.push_back(arg0.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::chdir(path_.c_str()) != 0) std::abort();
    dorva_reset_opts();
    const int status = dorva_main(static_cast<int>(argv.size()) - 1, argv.data());
    if (::fchdir(start_dir_) != 0) std::abort();
    return status;
  }

 private:
  static inline std::string path_;
  static inline int start_dir_ = -1;
};

}  // namespace fuzz
