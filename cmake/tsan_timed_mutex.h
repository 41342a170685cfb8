// Force-included into every C++ file of the ThreadSanitizer build. libstdc++ locks its timed mutexes
// with pthread_mutex_clocklock when the C library has it, and this ThreadSanitizer does not intercept
// that call: it would see unlocks of mutexes it never saw locked and report races under every timed lock.
// Without the macro the same code locks through pthread_mutex_timedlock, which it does intercept.
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
