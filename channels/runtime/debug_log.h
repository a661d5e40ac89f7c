// The debug log: off unless the settings name a file; a line is written when
// its level is at most the configured severity (1 errors, 5 traces).
#pragma once

#include <atomic>
#include <cstdio>

extern std::atomic<int> g_debugSeverity;
extern std::atomic<std::FILE *> g_debugFile;

inline bool conduo_debug_enabled(int level) {
  return level <= g_debugSeverity.load(std::memory_order_relaxed) &&
         g_debugFile.load(std::memory_order_relaxed) != nullptr;
}

// printf-style; nothing is added to the text (callers end lines with "\n").
// The object argument names the writer and is not used.
void conduo_debug_log(const void *object, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Opens (and empties) the log file; a failed open leaves the log closed.
void debug_log_open(const char *path);
void debug_log_close();
