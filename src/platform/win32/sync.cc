/*
 * Maps the platform's critical sections, interlocked operations, thread and process ids and Sleep
 * onto pthreads, GCC atomic builtins and Linux system calls. A CRITICAL_SECTION's opaque bytes
 * hold a pthread mutex in place, so InitializeCriticalSection must run before any Enter, TryEnter
 * or Leave on the section, and DeleteCriticalSection after the last of them.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/win32.h"

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque),
              "CRITICAL_SECTION must hold a pthread mutex");

pthread_mutex_t* MutexOf(CRITICAL_SECTION* section) {
  return reinterpret_cast<pthread_mutex_t*>(section->opaque);
}

}  // namespace

extern "C" {

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  // Recursive, as the platform's critical sections may be entered again by their owner.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  // The mutex is built inside the section's own bytes, where MutexOf finds it again.
  pthread_mutex_init(new (section->opaque) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_destroy(MutexOf(section)); }

void EnterCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_lock(MutexOf(section)); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  // The mutex is recursive, so the thread that holds it succeeds here again; only another thread's
  // hold makes this return FALSE.
  return pthread_mutex_trylock(MutexOf(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_unlock(MutexOf(section)); }

LONG InterlockedIncrement(volatile LONG* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  // On failure the builtin writes the current value into comparand; on success comparand already
  // equals it, so either way the previous value is returned.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

DWORD GetCurrentThreadId() {
  // Asked of the kernel on a thread's first call, then kept for that thread.
  thread_local DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
  return id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // For example, 1500 ms becomes 1 s and 500000000 ns.
  timespec delay{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep leaves the time still to wait in delay, so each retry sleeps only
  // what is left.
  while (nanosleep(&delay, &delay) != 0) {
  }
}

}  // extern "C"
