// Any bytes as a command line and as an ini file of the configuration store,
// and any names and value for the one-entry profile files: no crash, no
// leak, no read outside a buffer; the store answers every key as the format
// says (first occurrence wins, keys and sections without case); and an entry
// that the profile writer accepts reads back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "platform/config_store.h"
#include "platform/private_profile.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string &text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// What a C caller sees of a text: up to its first NUL.
std::string as_c(const std::string &text) { return std::string(text.c_str()); }

struct CaseLess {
  bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Expected = std::map<std::string, std::string, CaseLess>;

struct Store {
  Store() : handle(new_config()) { check(handle != nullptr); }
  ~Store() { delete_config(handle); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  config_handle handle;
};

// The key in other cases finds the same text.
void check_any_case(config_handle store, const std::string &key, const char *value) {
  std::string upper = key, lower = key;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(config_get_attrib(store, upper.c_str()) == value && config_get_attrib(store, lower.c_str()) == value);
}

// Blank-separated tokens; "-key" names a key unless a digit follows the
// minus; the next token is its value unless it names a key.
void fuzz_command_line(const std::string &text) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : as_c(text) + " ") {
    if (!is_blank(c)) {
      token += c;
    } else if (!token.empty()) {
      tokens.push_back(token);
      token.clear();
    }
  }
  auto names_key = [](const std::string &t) {
    return t.size() > 1 && t[0] == '-' && !std::isdigit(static_cast<unsigned char>(t[1]));
  };
  Expected expected;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!names_key(tokens[i])) continue;
    std::string key = tokens[i].substr(1), value;
    if (i + 1 < tokens.size() && !names_key(tokens[i + 1])) value = tokens[++i];
    expected.emplace(key, value);
  }

  Store store;
  config_add_mscmd_line(store.handle, text.c_str());
  // A second line adds keys but changes none.
  config_add_mscmd_line(store.handle, "-conduo_fuzz_extra 1");
  for (const auto &[key, value] : expected) {
    const char *got = config_get_attrib(store.handle, key.c_str());
    check(got != nullptr && value == got);
    check_any_case(store.handle, key, got);
    check(config_get_attrib_val(store.handle, 0, nullptr, key.c_str()) == got);
  }
  const char *extra = config_get_attrib(store.handle, "conduo_fuzz_extra");
  check(extra != nullptr && (expected.count("conduo_fuzz_extra") || std::strcmp(extra, "1") == 0));
}

std::string temp_dir() {
  static std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/conduo_config_fuzz.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  return dir;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  check(file != nullptr);
  check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  check(std::fclose(file) == 0);
}

// "[section]" lines, "key = value" lines (the value to the end of its line,
// trimmed), ';' and '#' comment lines, anything else skipped.
void fuzz_ini(const std::string &bytes) {
  Expected all;
  std::map<std::string, Expected, CaseLess> sections;
  std::string section;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    const std::string text = trimmed(line);
    switch (text.empty() ? ';' : text[0]) {
      case ';':
      case '#':
        break;  // a comment, or nothing
      case '[':  // the name runs to the first ']', or to the end
        section = trimmed(text.substr(1, text.find(']') - 1));
        break;
      default: {
        const std::size_t eq = text.find('=');
        const std::string key = trimmed(text.substr(0, eq));
        if (eq == std::string::npos || key.empty()) break;
        all.emplace(key, trimmed(text.substr(eq + 1)));
        sections[section].emplace(key, trimmed(text.substr(eq + 1)));
      }
    }
  }

  const std::string path = temp_dir() + "/settings.ini";
  write_file(path, bytes);
  Store store;
  check(config_add_ini_file_source(store.handle, path.c_str()) == 0);
  for (const auto &[key, value] : all) {
    const char *got = config_get_attrib(store.handle, key.c_str());
    check(got != nullptr && as_c(value) == got);
    check_any_case(store.handle, key, got);
  }
  for (const auto &[name, keys] : sections) {
    for (const auto &[key, value] : keys) {
      const char *got = config_get_attrib_val(store.handle, 0, name.c_str(), key.c_str());
      check(got != nullptr && as_c(value) == got);
    }
  }
  check(config_get_attrib_val(store.handle, 0, "conduo fuzz: no such section", "x") == nullptr);
}

// What the writer accepts, the reader gives back.
void fuzz_profile(const std::string &section, const std::string &key, const std::string &value) {
  const std::string path = temp_dir() + "/profile.ini";
  if (!os_write_profile_entry(path.c_str(), section.c_str(), key.c_str(), value.c_str())) return;
  std::vector<char> out(std::strlen(value.c_str()) + 1, 'x');
  check(os_read_profile_entry(path.c_str(), section.c_str(), key.c_str(), out.data(), out.size()));
  check(std::strcmp(out.data(), value.c_str()) == 0);
  // One byte too few: nothing, and an empty text.
  if (out.size() > 1) {
    check(!os_read_profile_entry(path.c_str(), section.c_str(), key.c_str(), out.data(), out.size() - 1));
    check(out[0] == '\0');
  }
  check(os_delete_file(path.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::string section = provider.ConsumeRandomLengthString(64);
  std::string key = provider.ConsumeRandomLengthString(64);
  std::string value = provider.ConsumeRandomLengthString(256);
  std::string rest = provider.ConsumeRemainingBytesAsString();

  fuzz_profile(section, key, value);
  fuzz_command_line(rest);
  fuzz_ini(rest);
  return 0;
}
