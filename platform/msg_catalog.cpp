/*
 * Maps message codes to template texts read from a file, and builds messages by putting caller
 * strings in place of %1 to %9. MsgHandlerInitFunction must run before AddResourceFile, which
 * otherwise returns -1; formatting also works with no catalog and then yields a generic text
 * naming the code. Each formatted text goes back through FreeGenericMessage.
 */
#include "msg_catalog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "memory.h"

namespace {

struct Catalog {
  std::string path;
  std::map<int, std::string> texts;
};

// Written only by the context's start and stop; read by every reporting thread.
Catalog *catalog = nullptr;

// Handed out when a message cannot be allocated, and recognised by its address, so it must never
// reach qaw_free.
char outOfMemoryText[] = "";

const std::string *find_text(int code) {
  if (!catalog) return nullptr;
  auto found = catalog->texts.find(code);
  return found == catalog->texts.end() ? nullptr : &found->second;
}

// Gives the largest insert number, not how many inserts there are: "%3" alone gives 3, "%2 of %1"
// gives 2, "%%1" gives 0. It cannot exceed 9, which is what keeps `values` in FormatGenericMessage
// within bounds.
int highest_insert(const std::string &text) {
  int highest = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    char next = text[i + 1];
    if (next >= '1' && next <= '9' && next - '0' > highest) highest = next - '0';
    ++i;  // skip the directive's second character, so "%%1" stays literal
  }
  return highest;
}

char *copy_out(const std::string &text) {
  char *block = static_cast<char *>(qaw_malloc(text.size() + 1));
  if (block) std::memcpy(block, text.c_str(), text.size() + 1);
  return block;
}

}  // namespace

void MsgHandlerInitFunction() {
  // A repeated call keeps the catalog and its loaded texts.
  if (!catalog) catalog = new Catalog;
}

int AddResourceFile(const char *path) {
  if (!catalog || !path) return -1;
  std::FILE *file = std::fopen(path, "r");
  if (!file) return -1;
  catalog->path = path;
  char *line = nullptr;
  std::size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '#') continue;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // drop a good line.
    errno = 0;
    long code = std::strtol(p, &end, 10);
    // A number outside the codes would be cut down to another code's.
    if (end == p || errno == ERANGE || code < INT_MIN || code > INT_MAX) continue;
    while (*end == ' ' || *end == '\t') ++end;
    // The line "12  cannot open %1" stores "cannot open %1" under 12. A later line with the same
    // code replaces the earlier text.
    catalog->texts[static_cast<int>(code)] = end;
  }
  std::free(line);
  std::fclose(file);
  return 0;
}

// The template decides how many arguments are read, so `inserts` must hold at least that many
// `const char *` values, including those for numbers the template skips.
int FormatGenericMessage(int, int, unsigned, int code, va_list inserts, char **text) {
  const char *values[9] = {};
  const std::string *entry = find_text(code);
  int count = entry ? highest_insert(*entry) : 0;
  va_list args;
  va_copy(args, inserts);
  for (int i = 0; i < count; ++i) values[i] = va_arg(args, const char *);
  va_end(args);
  return FormatGenericMessageArray(code, values, count, text);
}

int FormatGenericMessageArray(int code, const char *const *inserts, int count, char **text) {
  const std::string *entry = find_text(code);
  std::string result;
  if (!entry) {
    result = "conduo error " + std::to_string(code) + " (no catalog text)";
  } else {
    const std::string &t = *entry;
    // True after the loop only if the template's last element was an insert without a value. "open
    // failed: %1" with an empty %1 then becomes "open failed", losing the dangling separator.
    bool endsWithEmptyInsert = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      endsWithEmptyInsert = false;
      if (t[i] == '%' && i + 1 < t.size()) {
        char next = t[i + 1];
        if (next >= '1' && next <= '9') {
          int index = next - '1';
          // An index past `count`, a null array, a null pointer and an empty string all count as
          // no value.
          const char *value = index < count && inserts ? inserts[index] : nullptr;
          if (value && *value) {
            result += value;
          } else {
            endsWithEmptyInsert = true;
          }
          ++i;
          continue;
        }
        if (next == '%') {
          result += '%';
          ++i;
          continue;
        }
      }
      // A '%' before any other character, or at the very end, is copied as it stands.
      result += t[i];
    }
    if (endsWithEmptyInsert) {
      std::size_t keep = result.find_last_not_of(" :-");
      result.erase(keep == std::string::npos ? 0 : keep + 1);
    }
  }
  *text = copy_out(result);
  if (!*text) *text = outOfMemoryText;  // still a text, never NULL
  return 0;
}

void FreeGenericMessage(char *text) {
  if (text != outOfMemoryText) qaw_free(text);
}

void RemoveResourceFile(const char *path) {
  if (catalog && path && catalog->path == path) {
    // The catalog object itself stays, so another file can be added without a new init.
    catalog->texts.clear();
    catalog->path.clear();
  }
}

void MsgHandlerDestroyFunction() {
  delete catalog;
  catalog = nullptr;
}

int msg_catalog_insert_count(int code) {
  const std::string *entry = find_text(code);
  return entry ? highest_insert(*entry) : 0;
}
