// The test program's own stage: PREFIX/bin/<program>, PREFIX/lib, PREFIX/dat.
#pragma once

#include <string>

namespace test_support {

std::string stage_dir();  // PREFIX
std::string data_dir();   // PREFIX/dat

// Writes dat/channel_configure.dat with `text`; remove_settings deletes it.
void write_settings(const std::string &text);
void remove_settings();

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
// Whether the shared library at `path` is loaded in this process.
bool is_loaded(const std::string &path);
void write_file(const std::string &path, const std::string &text);

}  // namespace test_support
