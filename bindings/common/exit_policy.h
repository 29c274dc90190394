// The process's exit around calls into outside libraries: the wait, its signals, the terminate
// handler and the end past the wait.
#pragma once

#include <chrono>

namespace velmora::pyb {

// At interpreter exit the calls into outside libraries that give the lock away on their own
// (outside_calls.h) are closed: Python's atexit, registered at the first import of any of our
// modules so that it runs after the exit work the host registers later (atexit runs the last
// registered first), closes the gate to every thread but the one running the exit and waits,
// without the lock, for the calls already inside, and then for the threads whose call left with a
// Python error meanwhile, until each has dealt with its error or has ended. The wait tells that by
// the error object alone: it is dealt with once nothing but our note of the failed call holds it
// (it propagated out of the thread and threading's hook reported it, or the `except` clause that
// caught it is over). A thread that keeps the error past that (`last_error = error`, the error put
// on a queue for a window to show) is not told apart from one still handling it: it holds the
// exit until the bound. The two together last at most kOutsideCallsExitWait.
// A Ctrl-C (SIGINT) or a SIGTERM whose handler is Python's ends the wait at once. A SIGTERM that
// did is passed on to Python's handler once the wait is over, and Python's pending handlers run
// before the callback returns, as CPython runs them between two bytecodes (else they would wait
// for Python code of the exit work after ours, which there may not be): what the script's handler
// raises (SystemExit included) is raised from the callback, which atexit reports as it reports
// any exit callback's error, and the rest of the exit work runs. A Ctrl-C only ends the wait. From
// the closing on, the gate refuses the calls of other threads (outside_calls.h says how a refused
// thread ends).
//
// A call still inside when the wait ends is left to run, and from then on:
// - our terminate handler runs first, before any a library installed since our first import (a
//   library that prints a backtrace at terminate, say): a thread that CPython ends as it takes the
//   lock back inside such a library (or inside a host's callback the library called) parks for
//   good, where the library's frame that may not throw would have made it terminate. Every other
//   terminate goes on to the handler installed before ours, message and abort included.
// - when the process calls exit(), it ends there with the status it is exiting with, before the
//   libraries' own exit handlers can tear down what the running call still uses; but only if a
//   call is still inside then. Once none is, the exit goes on as it would without our modules.
//   That end flushes the C library's stdout and stderr without waiting for a lock another thread
//   holds; it is no promise about a held stream, on which CPython's own finalisation, before it,
//   already waits. (glibc's on_exit, registered as the wait ends, runs before every handler
//   registered earlier.)

// How long the exit waits for the calls still inside.
inline constexpr std::chrono::seconds kOutsideCallsExitWait{5};

// Once per process, at the first import of any of our modules (init_module; lock held): installs
// the terminate handler and has Python's atexit close the gate. When that import happens while
// the interpreter already exits (a daemon thread importing while the atexit callbacks run, which
// would never call one registered now), the gate closes at once to every thread but the main one,
// which runs the exit.
void close_outside_calls_at_exit();

}  // namespace velmora::pyb
