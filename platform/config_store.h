// Key/value store fed by command-line text and ini files.
//
// Command-line text is blank-separated tokens: "-key value" or a bare "-key".
// A "-" followed by a digit is a value, so negative numbers can be given.
// Ini files hold "[section]" lines and "key = value" lines; a value runs to
// the end of its line and is trimmed; ';' and '#' start comment lines.
// Keys and sections compare without case. When a key occurs more than once,
// the first occurrence wins. Every returned text stays valid until
// delete_config.
#pragma once

struct config_store;
typedef config_store *config_handle;

constexpr int kConfigFileUnreadable = -18;

config_handle new_config();
void config_add_mscmd_line(config_handle store, const char *text);
int config_add_ini_file_source(config_handle store, const char *path);  // 0 or -18
// Any key of any source, sections ignored. NULL when absent, "" for a bare key.
const char *config_get_attrib(config_handle store, const char *key);
// A key of the named section of an ini source; a NULL section searches all.
const char *config_get_attrib_val(config_handle store, int reserved, const char *section, const char *key);
void delete_config(config_handle store);
