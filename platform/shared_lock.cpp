#include "shared_lock.h"

#include <cerrno>
#include <ctime>

bool shared_lock_init(shared_lock *lock) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  // Error-checking: a thread that takes a lock it holds is told so
  // (EDEADLK) instead of waiting for itself.
  bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(&lock->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return made;
}

namespace {

SharedLockTaken taken(int result) {
  switch (result) {
    case 0:
      return SharedLockTaken::Yes;
    case EOWNERDEAD:
      return SharedLockTaken::FromTheDead;
    case EBUSY:
    case ETIMEDOUT:
    case EDEADLK:
      return SharedLockTaken::Busy;
    default:
      return SharedLockTaken::Unusable;
  }
}

}  // namespace

SharedLockTaken shared_lock_take(shared_lock *lock, int waitMs) {
  // A try never marks the lock as waited for, which would cost its holder
  // a system call to release it.
  int tried = pthread_mutex_trylock(&lock->mutex);
  if (tried != EBUSY || waitMs <= 0) return taken(tried);
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += waitMs / 1000;
  until.tv_nsec += (waitMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  return taken(pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &until));
}

void shared_lock_mended(shared_lock *lock) { pthread_mutex_consistent(&lock->mutex); }

bool shared_lock_release(shared_lock *lock) { return pthread_mutex_unlock(&lock->mutex) == 0; }

bool shared_lock_held_by_the_living(shared_lock *lock) {
  // A wait until a moment long past: it fails at once, without a system
  // call, and unlike pthread_mutex_trylock it leaves a lock that was given
  // up unmended unusable for everyone, not looking held by the caller.
  const timespec past{-1, 0};
  switch (taken(pthread_mutex_clocklock(&lock->mutex, CLOCK_MONOTONIC, &past))) {
    case SharedLockTaken::Busy:
      return true;
    case SharedLockTaken::Yes:
    case SharedLockTaken::FromTheDead:  // released unmended: unusable from now on
      shared_lock_release(lock);
      return false;
    case SharedLockTaken::Unusable:
      return false;
  }
  return false;
}
