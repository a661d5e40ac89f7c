/*
 * Gathers keys and values from command-line text and ini files and answers lookups with plain C
 * strings. Each value is stored once in a deque that owns the text, and the maps hold only
 * pointers into it. Ini values are indexed twice, in a map of all keys and in a map of their
 * section, while command-line values enter only the first. Since the first occurrence wins, the
 * order in which sources are added sets their precedence.
 */
#include "config_store.h"

#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <strings.h>

namespace {

// Names that differ only in case count as equal, so "Port" and "PORT" share one map entry.
struct CaseLess {
  bool operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

using KeyMap = std::map<std::string, const char *, CaseLess>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "-p" is a key, while "-5" and a lone "-" are values.
bool names_key(const std::string &token) {
  return token.size() > 1 && token[0] == '-' && !std::isdigit(static_cast<unsigned char>(token[1]));
}

std::string trimmed(const std::string &text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

struct config_store {
  std::deque<std::string> values;  // a deque never moves its elements: texts stay put
  KeyMap all;
  std::map<std::string, KeyMap, CaseLess> sections;

  const char *keep(std::string value) {
    values.push_back(std::move(value));
    return values.back().c_str();
  }
  // emplace leaves an existing entry alone, which is what makes the first occurrence win.
  void put(KeyMap &map, const std::string &key, const char *value) { map.emplace(key, value); }
};

config_handle new_config() { return new (std::nothrow) config_store; }

void config_add_mscmd_line(config_handle store, const char *text) {
  if (!store || !text) return;
  std::deque<std::string> tokens;
  for (const char *p = text; *p;) {
    while (*p && is_blank(*p)) ++p;
    const char *start = p;
    while (*p && !is_blank(*p)) ++p;
    if (p > start) tokens.emplace_back(start, p);
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!names_key(tokens[i])) continue;  // a value without a key is dropped
    std::string key = tokens[i].substr(1);
    std::string value;
    // Takes the next token as the value unless it is itself a key. "-port 1414 -trace -offset -5"
    // gives port "1414", trace an empty value and offset "-5".
    if (i + 1 < tokens.size() && !names_key(tokens[i + 1])) value = tokens[++i];
    store->put(store->all, key, store->keep(std::move(value)));
  }
}

int config_add_ini_file_source(config_handle store, const char *path) {
  if (!store || !path) return kConfigFileUnreadable;
  std::FILE *file = std::fopen(path, "r");
  if (!file) return kConfigFileUnreadable;
  std::string section, line;
  int c;
  bool more = true;
  while (more) {
    line.clear();
    while ((c = std::fgetc(file)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // Noted before the line is handled, so that a last line without a newline is still processed.
    more = c != EOF;
    std::string text = trimmed(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text[0] == '[') {
      std::size_t close = text.find(']');
      // The length drops by one because the substring starts after the '['. In "[Main]" close is
      // 5, so 4 characters are taken. Without a ']' the rest of the line is the name.
      section = trimmed(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(text.substr(0, eq));
    if (key.empty()) continue;
    // Both maps share this one stored text.
    const char *value = store->keep(trimmed(text.substr(eq + 1)));
    store->put(store->all, key, value);
    // Keys ahead of the first section line are filed under the empty section name.
    store->put(store->sections[section], key, value);
  }
  // Must be asked before fclose, since fgetc returns EOF for a read error as well as for the end
  // of the file.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? kConfigFileUnreadable : 0;
}

const char *config_get_attrib(config_handle store, const char *key) {
  if (!store || !key) return nullptr;
  auto found = store->all.find(key);
  return found == store->all.end() ? nullptr : found->second;
}

// The search stays within the named section: a key found only on the command line or in another
// section gives null.
const char *config_get_attrib_val(config_handle store, int, const char *section, const char *key) {
  if (!section) return config_get_attrib(store, key);
  if (!store || !key) return nullptr;
  auto sec = store->sections.find(section);
  if (sec == store->sections.end()) return nullptr;
  auto found = sec->second.find(key);
  return found == sec->second.end() ? nullptr : found->second;
}

void delete_config(config_handle store) { delete store; }
