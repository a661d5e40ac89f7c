/*
 * Loads libraries from the module's own folder and looks up their entry points. Tests can register
 * names that the lookup then reports as absent; a mutex guards that set because lookups may run on
 * several threads.
 */
#include "library.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>

#include "os.h"

namespace {

std::mutex hiddenLock;
std::set<std::string> &hidden() {
  static std::set<std::string> names;
  return names;
}

bool is_hidden(const char *name) {
  std::lock_guard<std::mutex> lock(hiddenLock);
  return !hidden().empty() && hidden().count(name) != 0;
}

}  // namespace

os_library_t os_load_library(const char *fileName) {
  // Without a '/' the name cannot lead out of the folder.
  if (!fileName || !*fileName || std::strchr(fileName, '/')) return nullptr;
  char folder[2048];
  if (!os_get_my_module_dir_name(folder, sizeof folder)) return nullptr;
  char path[4096];
  int n = std::snprintf(path, sizeof path, "%s/%s", folder, fileName);
  // snprintf returns the full length it wanted, so a cut-off path is refused rather than opened.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return nullptr;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *os_get_proc_address(os_library_t library, const char *name) {
  if (!library || !name || is_hidden(name)) return nullptr;
  return dlsym(library, name);
}

void os_unload_library(os_library_t library) {
  if (library) dlclose(library);
}

void os_test_hide_proc_address(const char *name) {
  std::lock_guard<std::mutex> lock(hiddenLock);
  if (name)
    hidden().insert(name);
  else
    hidden().clear();
}
