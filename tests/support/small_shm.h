// A nearly full /dev/shm for the calling process, to meet the failures of
// committing shared memory. Call in a child process: it changes the
// process for good.
#pragma once

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <string>

namespace test_support {

// Mounts a tmpfs of `bytes` over /dev/shm in a mount name space of the
// process's own and answers true (commits beyond it fail with ENOSPC).
// Without the right to do so, a file-size limit of `bytes` stands in and
// the answer is false (commits beyond it fail with EFBIG).
inline bool limit_shared_memory(long bytes) {
  std::string size = "size=" + std::to_string(bytes);
  if (unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount("tmpfs", "/dev/shm", "tmpfs", 0, size.c_str()) == 0)
    return true;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  setrlimit(RLIMIT_FSIZE, &limit);
  return false;
}

}  // namespace test_support
