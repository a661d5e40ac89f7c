// Any bytes as the message catalog file, and any inserts: no crash, no leak,
// no read outside a buffer; every entry line gives its code its text (the
// last line of a code wins), and a text formats as the catalog's rules say:
// %1 to %9 take the inserts as data, %% is a percent sign, an empty insert
// that ends the text takes its separator along.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/msg_catalog.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

constexpr int kMostInserts = 9;

// One entry per line, "<code> <text>"; blank lines and '#' lines skipped.
std::map<int, std::string> entries_of(const std::string &bytes) {
  std::map<int, std::string> entries;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    std::string line = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? bytes.size() : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    line = line.c_str();  // the reader sees the line up to a NUL in it
    std::size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line[p] == '#') continue;
    const char *begin = line.c_str() + p;
    char *after = nullptr;
    errno = 0;
    long code = std::strtol(begin, &after, 10);
    if (after == begin) continue;
    // A number that is no code (outside int) names no entry.
    if (errno == ERANGE || code < INT_MIN || code > INT_MAX) continue;
    while (*after == ' ' || *after == '\t') ++after;
    entries[static_cast<int>(code)] = after;
  }
  return entries;
}

int highest_insert(const std::string &text) {
  int highest = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] >= '1' && text[i + 1] <= '9') highest = std::max(highest, text[i + 1] - '0');
    ++i;
  }
  return highest;
}

std::string formatted(const std::string &text, const std::vector<std::string> &inserts, int count) {
  std::string result;
  bool endsWithEmptyInsert = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t percent = text.find('%', at);
    if (percent == std::string::npos || percent + 1 == text.size()) {
      result.append(text, at, std::string::npos);  // a '%' at the very end is a character
      break;
    }
    result.append(text, at, percent - at);
    const char next = text[percent + 1];
    at = percent + 2;
    if (next == '%') {
      result += '%';
    } else if (next < '1' || next > '9') {
      result += '%';
      at = percent + 1;  // no directive: the next character is text
    } else if (next - '1' < count && !inserts[next - '1'].empty()) {
      result += inserts[next - '1'];
    } else {
      endsWithEmptyInsert = at == text.size();
    }
  }
  if (endsWithEmptyInsert) {
    while (!result.empty() && std::strchr(" :-", result.back()) && result.back() != '\0') result.pop_back();
  }
  return result;
}

std::string take(char *text) {
  check(text != nullptr);
  std::string result = text;
  FreeGenericMessage(text);
  return result;
}

std::string format_array(int code, const std::vector<std::string> &inserts, int count) {
  std::vector<const char *> pointers;
  for (const std::string &insert : inserts) pointers.push_back(insert.c_str());
  char *text = nullptr;
  check(FormatGenericMessageArray(code, pointers.data(), count, &text) == 0);
  return take(text);
}

std::string format_list(int code, ...) {
  va_list args;
  va_start(args, code);
  char *text = nullptr;
  check(FormatGenericMessage(0, -1, 0, code, args, &text) == 0);
  va_end(args);
  return take(text);
}

std::string catalog_path() {
  static std::string path = [] {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/conduo_catalog_fuzz.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    MsgHandlerInitFunction();
    return pattern + "/conduo_msgs";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> inserts;
  for (int i = 0; i < kMostInserts; ++i) inserts.push_back(provider.ConsumeRandomLengthString(24).c_str());
  const std::string bytes = provider.ConsumeRemainingBytesAsString();

  const std::string path = catalog_path();
  std::FILE *file = std::fopen(path.c_str(), "wb");
  check(file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fclose(file) == 0);
  check(AddResourceFile(path.c_str()) == 0);

  const std::map<int, std::string> entries = entries_of(bytes);
  int checked = 0;
  for (const auto &[code, text] : entries) {
    if (++checked > 64) break;
    const int highest = highest_insert(text);
    check(msg_catalog_insert_count(code) == highest);
    check(format_array(code, inserts, kMostInserts) == formatted(text, inserts, kMostInserts));
    check(format_array(code, inserts, highest / 2) == formatted(text, inserts, highest / 2));
    check(format_array(code, inserts, 0) == formatted(text, inserts, 0));
    check(format_list(code, inserts[0].c_str(), inserts[1].c_str(), inserts[2].c_str(), inserts[3].c_str(),
                      inserts[4].c_str(), inserts[5].c_str(), inserts[6].c_str(), inserts[7].c_str(),
                      inserts[8].c_str()) == formatted(text, inserts, kMostInserts));
  }
  // A code without an entry still has a text.
  for (int code : {INT_MIN, -59999, 0, INT_MAX}) {
    if (entries.count(code)) continue;
    check(msg_catalog_insert_count(code) == 0);
    check(format_array(code, inserts, kMostInserts) == "conduo error " + std::to_string(code) + " (no catalog text)");
  }

  RemoveResourceFile(path.c_str());
  check(format_array(entries.empty() ? 1 : entries.begin()->first, inserts, 0).rfind("conduo error ", 0) == 0);
  return 0;
}
