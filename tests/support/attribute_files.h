// Attribute files by mode and content, and whether the attribute store must
// use them or refuse them: the rows of the tests in which a client that asks
// for server verification meets a server whose certificate it must refuse.
// A used file lets the verification refuse the handshake; a refused one must
// fail the set-up itself, never leave the client unverified.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

#include "stage.h"

namespace test_support {

struct AttributeFileRow {
  const char *name;
  mode_t mode;
  const char *lines;  // added to the file's other lines
  bool used;          // false: refused
};

constexpr char kKeyPasswordLine[] = "PrivateKeyPassword = key pass phrase\n";

inline const std::vector<AttributeFileRow> &attribute_file_rows() {
  static const std::vector<AttributeFileRow> rows = {
      {"private, with a password", 0600, kKeyPasswordLine, true},
      {"owner may only read, with a password", 0400, kKeyPasswordLine, true},
      {"readable, no password", 0644, "", true},
      {"group may write, no password", 0660, "", true},
      {"readable, with a password", 0644, kKeyPasswordLine, false},
      {"group may read, with a password", 0640, kKeyPasswordLine, false},
      {"group may write, with a password", 0620, kKeyPasswordLine, false},
      {"others may write, with a password", 0602, kKeyPasswordLine, false},
      {"group and others may write, with a password", 0622, kKeyPasswordLine, false},
      {"others may write, no password", 0646, "", false},
      {"malformed", 0600, "SSL: True\n", false},
  };
  return rows;
}

// Writes `text` to `name` in `dir` with `mode`; its path.
inline std::string attribute_file(const TempDir &dir, const std::string &name, const std::string &text,
                                  mode_t mode) {
  const std::string path = dir.file(name);
  write_file(path, text);
  chmod(path.c_str(), mode);
  return path;
}

}  // namespace test_support
