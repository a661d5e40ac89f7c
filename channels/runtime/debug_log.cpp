/*
 * Appends printf-style text to one process-wide file, whose atomic pointer is null while closed.
 */
#include "runtime/debug_log.h"

#include <cstdarg>

std::atomic<int> g_debugSeverity{-1};
std::atomic<std::FILE *> g_debugFile{nullptr};

void conduo_debug_log(const void *, int level, const char *format, ...) {
  if (!conduo_debug_enabled(level)) return;
  std::FILE *file = g_debugFile.load(std::memory_order_acquire);
  if (!file) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  // Flushing at each call keeps the text if the process crashes later.
  std::fflush(file);
}

void debug_log_open(const char *path) {
  debug_log_close();
  g_debugFile.store(std::fopen(path, "w"), std::memory_order_release);
}

void debug_log_close() {
  // The exchange hands the file to one closer only.
  std::FILE *file = g_debugFile.exchange(nullptr, std::memory_order_acq_rel);
  if (file) {
    std::fflush(file);
    std::fclose(file);
  }
}
