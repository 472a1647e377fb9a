#pragma once
// The shared runtime of the process: one io_context run by one worker per core, built
// on first use and never shut down, and the posting lane that hands finished work back
// to Python.

#include "py.h"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace tavix::bridge {

// Stores the runtime's configuration (one worker per available core). Called once at
// import; cannot fail.
void configure_runtime();

// The shared runtime, built on the first call. Throws Fault when the system refuses its
// threads; Python entry points turn that into the binding layer's fault exception.
boost::asio::io_context& shared_runtime();

// A piece of work that needs the interpreter lock. It is run, and destroyed, only with
// the lock held, so it may own Python references.
class PythonJob {
  public:
    virtual ~PythonJob() = default;
    virtual void run() = 0;
};

// Queues a job for the posting lane: a thread of the runtime's blocking pool that takes
// the interpreter lock once for every job queued while it waited for it, so results
// that finish together cost one lock hand-off. Never blocks the caller. Once the
// interpreter is shutting down, jobs are dropped without running (and their Python
// references are let go of without the lock, that is: leaked).
void post_to_python(std::unique_ptr<PythonJob> job);

// Runs the jobs waiting for the posting lane on the calling thread, which holds the
// interpreter lock. For the paths that finish without leaving the calling thread: a
// loop busy on those keeps the lock, and the lane gets it only at the interpreter's
// switch interval, while the results it carries (a `recv` of that same loop) wait.
void run_posted_jobs_here();

// Threads that are not Python's own enter the interpreter only through this gate. At
// exit (atexit, before the interpreter starts finalising) the gate closes and waits for
// the threads inside it: a thread that asked for the lock after that would be ended by
// the interpreter in the middle of native code.
class PythonGate {
  public:
    // False once the interpreter is shutting down; then nothing may take the lock.
    static bool enter();
    static void leave();
};

// Registers the gate's closing with `atexit`. Returns false with an exception set.
bool install_exit_hook();

}  // namespace tavix::bridge
