// Small ini files that one program writes for others to read (the
// shared-memory publication of mapping names). They are read back with the
// configuration store (platform/config_store.h).
#pragma once

// Makes a folder with mode 0700; an existing folder is fine when it is a
// real directory of the caller's. False with the last error set otherwise.
bool os_create_private_directory(const char *path);

// Creates or replaces the file `path` (mode 0600) so that it holds the one
// entry `key` = `value` under "[section]", at once: readers see the old
// file or the new one. The file belongs to one writer, so nothing else in
// it is kept. False with the last error set; EINVAL for an entry that would
// not read back as given (a line break, blanks at either end, a ']' in the
// section, an empty key, a '=' in it or a ';', '#' or '[' first).
bool os_write_profile_entry(const char *path, const char *section, const char *key, const char *value);

// The value of `key` in "[section]" of the ini file `path`, copied into
// `out`; false (and `out` empty) when the file, the entry or the room is
// missing.
bool os_read_profile_entry(const char *path, const char *section, const char *key, char *out, unsigned long size);

bool os_delete_file(const char *path);
