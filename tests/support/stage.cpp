/*
 * Locates the test's folders from the path of the running executable, not the working directory,
 * and supplies the file, temporary-folder and library helpers that build on plain paths.
 */
#include "stage.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <filesystem>

namespace test_support {

std::string stage_dir() {
  char exe[PATH_MAX];
  // readlink adds no terminator, hence the byte held back for it. Two parents up, /x/bin/t gives
  // /x.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  exe[n] = '\0';
  return std::filesystem::path(exe).parent_path().parent_path().string();
}

std::string data_dir() { return stage_dir() + "/dat"; }

void write_settings(const std::string &text) { write_file(data_dir() + "/channel_configure.dat", text); }

void remove_settings() { std::remove((data_dir() + "/channel_configure.dat").c_str()); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "conduo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, as a destructor needs.
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_loaded(const std::string &path) {
  // RTLD_NOLOAD loads nothing, but a handle it returns adds a reference, which dlclose gives back.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace test_support
