// Run-time loaded libraries. Only libraries of this project are loaded, and
// only from the folder that holds libconduo.so: a bare file name is joined
// to that folder and opened by its absolute path, never looked up on the
// loader's search path.
#pragma once

using os_library_t = void *;

// `fileName` is a bare name ("libsekwire.so"); a name with a '/' is refused.
// NULL when the file cannot be loaded.
os_library_t os_load_library(const char *fileName);
void *os_get_proc_address(os_library_t library, const char *name);  // NULL when absent
void os_unload_library(os_library_t library);                       // NULL is ignored

// Looks `name` up into a typed entry point (NULL when absent).
template <typename F>
void os_get_proc_address(os_library_t library, const char *name, F **entry) {
  *entry = reinterpret_cast<F *>(os_get_proc_address(library, name));
}

// Tests: os_get_proc_address answers NULL for `name`, as for a library
// that lacks the entry point; NULL shows every entry point again.
void os_test_hide_proc_address(const char *name);
