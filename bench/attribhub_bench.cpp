// Opening an attribute file, as every channel set-up that reads one does:
// files of many distinct names up to the store's 1 MiB limit, and a lookup
// of the last name in each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "attribhub.h"

namespace {

// Ends the process on any failure, so a returned path names a completely written file.
std::string write_file(const char *folder, int names) {
  std::string text;
  char line[32];
  for (int i = 0; i < names; ++i) {
    // Hexadecimal keeps the names distinct and short: i = 999 gives "n3e7 = v".
    std::snprintf(line, sizeof line, "n%x = v\n", i);
    text += line;
  }
  std::string path = std::string(folder) + "/attributes.ini";
  FILE *file = std::fopen(path.c_str(), "w");
  // The result of fclose counts too, since buffered text may reach the disk only there.
  if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  chmod(path.c_str(), 0600);
  return path;
}

}  // namespace

int main() {
  char folder[] = "/tmp/attribhub_bench.XXXXXX";
  // mkdtemp replaces the X's in place, hence a writable array.
  if (!mkdtemp(folder)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%8s %10s %14s\n", "names", "KiB", "open+get ms");
  // 100000 names make 1030096 bytes, just under the 1048576 of 1 MiB; longer lines would pass the
  // limit.
  for (int names : {1000, 10000, 100000}) {
    std::string path = write_file(folder, names);
    struct stat status;
    stat(path.c_str(), &status);
    char last[32];
    // Upper case on purpose unlike the file: "N3E7" finds "n3e7" only if lookup ignores case.
    std::snprintf(last, sizeof last, "N%X", names - 1);
    auto start = std::chrono::steady_clock::now();
    attrib_handle_t handle = nullptr;
    int opened = attrib_mngr_init(path.c_str(), &handle);
    char value[16];
    int size = sizeof value;
    int found = opened == ATTRIB_OK ? attrib_mngr_get_attrib(handle, last, value, &size, 0) : -1;
    // Taken before the handle is deleted, so clean-up is not timed.
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    if (handle) delete_attribs_mngr(handle);
    std::printf("%8d %10lld %14.2f%s\n", names, static_cast<long long>(status.st_size) / 1024, elapsed.count(),
                opened != ATTRIB_OK || found != 0 ? "  (not opened or not found)" : "");
    unlink(path.c_str());
  }
  // Succeeds only on an empty folder, hence the unlink in each round.
  rmdir(folder);
  return 0;
}
