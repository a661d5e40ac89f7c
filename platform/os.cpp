/*
 * Answers questions about the process, its files and the clock through thin layers over libc. The
 * data path is built in steps: the library's own file is located, its folder is cut from the
 * resolved path, and one more folder is dropped to reach dat/. Two process-wide atomics can
 * override the OS type and product, and the queries read them before giving their fixed answers.
 */
#include "os.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <sched.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "memory.h"

char *os_strdup(const char *text) {
  if (!text) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  // The block comes from qaw_malloc, so it must go back through os_strdup_free and not free().
  char *copy = static_cast<char *>(qaw_malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void os_strdup_free(char *text) { qaw_free(text); }

int os_stricmp(const char *a, const char *b) { return strcasecmp(a, b); }

bool os_is_file_exist(const char *path) { return path && access(path, F_OK) == 0; }

int os_get_process_id() { return static_cast<int>(getpid()); }

int os_get_current_thread_id() { return static_cast<int>(gettid()); }

void os_get_process_name(char *buffer, std::size_t size) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", program_invocation_short_name);
}

bool os_get_my_module_dir_name(char *buffer, std::size_t size) {
  Dl_info info;
  // dladdr reports the file that contains the given address, so this function passes its own.
  if (!dladdr(reinterpret_cast<void *>(&os_get_my_module_dir_name), &info) || !info.dli_fname) return false;
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return false;
  char *slash = std::strrchr(resolved, '/');
  if (!slash) return false;
  *slash = '\0';
  // A file directly under the root leaves an empty string after the cut, which stands for "/".
  int n = std::snprintf(buffer, size, "%s", resolved[0] ? resolved : "/");
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool os_data_file_path(const char *file, char *buffer, std::size_t size) {
  char folder[2048] = {};
  if (!os_get_my_module_dir_name(folder, sizeof folder)) return false;
  char *slash = std::strrchr(folder, '/');
  if (!slash) return false;
  *slash = '\0';  // drop the library folder's own name: dat/ lies beside it
  int n = std::snprintf(buffer, size, "%s/dat/%s", folder, file);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

namespace {
// Any negative value means no override, so 0 can be forced as well.
std::atomic<int> forcedOsType{-1};
std::atomic<int> forcedProduct{-1};
}  // namespace

int os_get_current_os_type() {
  int forced = forcedOsType.load(std::memory_order_relaxed);
  return forced >= 0 ? forced : kOsTypeLinux;
}

int os_get_product(char *scratch, std::size_t size) {
  if (scratch && size) scratch[0] = '\0';
  int forced = forcedProduct.load(std::memory_order_relaxed);
  return forced >= 0 ? forced : 0;
}

void os_test_force_os_type(int type) { forcedOsType.store(type, std::memory_order_relaxed); }
void os_test_force_product(int product) { forcedProduct.store(product, std::memory_order_relaxed); }

void os_sleep_us(int microseconds) {
  // 2500000 microseconds become 2 s and 500000000 ns; tv_nsec must stay below one second.
  timespec ts{microseconds / 1000000, (microseconds % 1000000) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void os_sleep(int milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // When a signal interrupts it, nanosleep stores the time left in ts, so the next round sleeps
  // only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double os_double_gettimeofday() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

// Unaffected by changes to the wall clock, so differences between two calls measure elapsed time;
// the value itself is no date.
long long os_monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
