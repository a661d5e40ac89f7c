// Operating-system queries: strings, files, the process, the library's own
// folder, the OS type and product, time and sleeping.
#pragma once

#include <cstddef>

char *os_strdup(const char *text);  // NULL for NULL or when out of memory
void os_strdup_free(char *text);
int os_stricmp(const char *a, const char *b);

bool os_is_file_exist(const char *path);

int os_get_process_id();
int os_get_current_thread_id();  // the kernel's id of the calling thread
// The short name of the running program ("conduo_demo"), cut to fit.
void os_get_process_name(char *buffer, std::size_t size);

// Folder of the file that holds this library (libconduo.so, or the program
// when the library is linked statically), without a trailing '/'.
bool os_get_my_module_dir_name(char *buffer, std::size_t size);

// Path of `file` in the data folder "dat" that lies beside the library's
// folder: PREFIX/lib/libconduo.so gives PREFIX/dat/<file>. False when the
// folder has no parent or the path would not fit.
bool os_data_file_path(const char *file, char *buffer, std::size_t size);

// OS type and product codes. Linux answers values of its own (none of the
// codes that select special branches); tests force other answers.
constexpr int kOsTypeLinux = 64;
int os_get_current_os_type();
int os_get_product(char *scratch, std::size_t size);
void os_test_force_os_type(int type);  // a negative value restores the real answer
void os_test_force_product(int product);

void os_sleep(int milliseconds);  // 0 yields the processor
void os_sleep_us(int microseconds);
double os_double_gettimeofday();  // seconds, wall clock
long long os_monotonic_ms();
