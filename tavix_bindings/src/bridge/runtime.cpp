#include "bridge/runtime.h"

#include "bridge/fault.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

namespace tavix::bridge {
namespace asio = boost::asio;

namespace {

struct Config {
    unsigned workers = 1;
};
Config g_config;

// --- the gate ---------------------------------------------------------------------------

std::mutex g_gate_mutex;
std::condition_variable g_gate_left;
bool g_gate_closed = false;
int g_gate_inside = 0;

// --- the posting lane ------------------------------------------------------------------

class PostingLane {
  public:
    PostingLane() : thread_([this] { loop(); }) { thread_.detach(); }

    void post(std::unique_ptr<PythonJob> job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    // Runs the queued jobs on the calling thread, which holds the interpreter lock. One
    // thread at a time runs jobs, taking them in the order they were posted: a job may
    // let go of the interpreter lock midway (it runs Python code), and another thread
    // that took the lock meanwhile must not overtake it with later jobs.
    void run_queued() {
        std::vector<std::unique_ptr<PythonJob>> batch;
        {
            std::lock_guard lock(mutex_);
            if (running_ || queue_.empty()) return;
            running_ = true;
            batch.swap(queue_);
        }
        for (;;) {
            run(batch);
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                running_ = false;
                return;
            }
            batch.swap(queue_);
        }
    }

  private:
    static void run(std::vector<std::unique_ptr<PythonJob>>& batch) {
        for (auto& job : batch) {
            try {
                job->run();
            } catch (...) {
                set_current_fault();
                PyErr_Print();
            }
            job.reset();
        }
        batch.clear();
    }

    void loop() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // Jobs posted while another thread runs jobs are run by that thread.
                ready_.wait(lock, [this] { return !queue_.empty() && !running_; });
            }
            if (!PythonGate::enter()) {
                // The interpreter is going away: the jobs' references go with it.
                std::vector<std::unique_ptr<PythonJob>> dropped;
                {
                    std::lock_guard lock(mutex_);
                    dropped.swap(queue_);
                }
                for (auto& job : dropped) (void)job.release();
                continue;
            }
            {
                py::Gil gil;
                // Whatever is queued by now, also what came while this thread waited
                // for the lock (unless a thread that held it ran that already).
                run_queued();
            }
            PythonGate::leave();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::unique_ptr<PythonJob>> queue_;
    bool running_ = false;  // a thread is inside run_queued()
    std::thread thread_;
};

// Built once, never destroyed: worker threads may still be inside it while the process
// runs its exit handlers.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    PostingLane lane;

    explicit Runtime(unsigned workers) : io(static_cast<int>(workers)) {}

    void start(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            std::thread([this] {
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (...) {
                        // A handler threw: that task is lost, the worker serves on.
                    }
                }
            }).detach();
        }
    }
};

std::atomic<Runtime*> g_built{nullptr};  // set once the runtime is up

Runtime& runtime() {
    // A function-local static: one construction even when two threads ask at once; a
    // failed construction is retried by the next caller.
    static Runtime* built = [] {
        try {
            auto owned = std::make_unique<Runtime>(g_config.workers);
            Runtime* raw = owned.get();
            // From here on started workers may use it: it is never freed, not even when a
            // later worker fails to start.
            (void)owned.release();
            raw->start(g_config.workers);
            g_built.store(raw, std::memory_order_release);
            return raw;
        } catch (const std::exception& e) {
            throw Fault(std::string("the shared runtime cannot start: ") + e.what());
        }
    }();
    return *built;
}

PyObject* close_gate(PyObject*, PyObject*) {
    // The threads inside may be waiting for the interpreter lock this thread holds, and
    // a native lock is never held while taking the interpreter lock: release it first.
    Py_BEGIN_ALLOW_THREADS;
    {
        std::unique_lock lock(g_gate_mutex);
        g_gate_closed = true;
        g_gate_left.wait(lock, [] { return g_gate_inside == 0; });
    }
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

PyMethodDef g_close_gate = {"_tavix_close_python_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

void configure_runtime() {
    g_config.workers = std::max(1u, std::thread::hardware_concurrency());
}

asio::io_context& shared_runtime() {
    return runtime().io;
}

void post_to_python(std::unique_ptr<PythonJob> job) {
    runtime().lane.post(std::move(job));
}

void run_posted_jobs_here() {
    if (Runtime* rt = g_built.load(std::memory_order_acquire)) rt->lane.run_queued();
}

bool PythonGate::enter() {
    std::lock_guard lock(g_gate_mutex);
    if (g_gate_closed || Py_IsFinalizing() || !Py_IsInitialized()) return false;
    ++g_gate_inside;
    return true;
}

void PythonGate::leave() {
    {
        std::lock_guard lock(g_gate_mutex);
        --g_gate_inside;
    }
    g_gate_left.notify_all();
}

namespace {

// fork() copies only the calling thread. Threads that were inside the gate in the parent
// do not exist in the child: left counted, they would hold the child's exit forever.
void gate_before_fork() {
    g_gate_mutex.lock();
}
void gate_after_fork_in_parent() {
    g_gate_mutex.unlock();
}
void gate_after_fork_in_child() {
    g_gate_inside = 0;
    new (&g_gate_left) std::condition_variable();
    g_gate_mutex.unlock();
}

}  // namespace

bool install_exit_hook() {
    static const bool fork_handlers =
        pthread_atfork(gate_before_fork, gate_after_fork_in_parent, gate_after_fork_in_child) == 0;
    if (!fork_handlers) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the runtime's fork handlers");
        return false;
    }
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    py::Ref fn = py::Ref::steal(PyCFunction_New(&g_close_gate, nullptr));
    if (!fn) return false;
    py::Ref done = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    return static_cast<bool>(done);
}

}  // namespace tavix::bridge
