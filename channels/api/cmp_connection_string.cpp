#include <conduo/command_analyzer.h>
#include <conduo/conduo.h>

// The analyzer's comparison skips the texts its own side lacks, so the
// strings are equal when either direction holds.
int conduo_cmp_connection_string(const char *first, const char *second) {
  try {
    CConduoCommandAnalyzer a(first), b(second);
    return (a == b || b == a) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
