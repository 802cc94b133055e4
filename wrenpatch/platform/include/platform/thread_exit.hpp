// Clean-up at the end of a thread, for per-thread resources (an HTTP handle, a read buffer).
//
// A `thread_local` object with a destructor would do, except on mingw-w64: there thread-local
// storage is emulated and freed before such destructors run, so they would read freed memory.
// This call keeps what it needs outside thread-local storage.
#pragma once

namespace wrenpatch::platform {

// Calls `fn(arg)` on the calling thread when it ends, after the calls registered later by the same
// thread (last registered, first called). Calls of the main thread may not run at process exit.
void at_thread_exit(void (*fn)(void*), void* arg);

}  // namespace wrenpatch::platform
