#include "log_bridge.h"

#include "bridge/runtime.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include "networking/util/log_queue.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>

namespace tavix::log_bridge {
namespace {

using networking::log::Level;

// Our gossipsub behaviour is chatty below error level; only its errors reach Python.
constexpr std::string_view kGossipBehaviourTarget = networking::log_targets::kGossipsubBehaviour;

bool is_gossip_behaviour(std::string_view target) {
    if (target.substr(0, kGossipBehaviourTarget.size()) != kGossipBehaviourTarget) return false;
    return target.size() == kGossipBehaviourTarget.size() ||
           target.substr(kGossipBehaviourTarget.size(), 2) == "::";
}

int python_level(Level level) {
    switch (level) {
        case Level::error:
            return 40;
        case Level::warn:
            return 30;
        case Level::info:
            return 20;
        case Level::debug:
            return 10;
        case Level::trace:
            return 5;
    }
    return 10;
}

// Resolves loggers and hands records to them. Used only with the interpreter lock held,
// which is what guards the cache: no native lock here, since the calls into Python may
// hand the interpreter lock to another thread that then wants the cache too. Loggers and
// their effective levels are resolved once per name and kept: a level changed later is
// not observed.
class Forwarder {
  public:
    explicit Forwarder(py::Ref get_logger) : get_logger_(std::move(get_logger)) {}

    void forward(std::string_view target, Level level, std::string_view text) {
        PyObject* exc = PyErr_GetRaisedException();  // never disturb a pending error
        forward_one(target, level, text);
        PyErr_SetRaisedException(exc);
    }

  private:
    struct Cached {
        py::Ref logger;
        int effective_level;
    };

    Cached* resolve(const std::string& name) {
        auto it = cache_.find(name);
        if (it != cache_.end()) return &it->second;
        py::Ref logger = py::Ref::steal(PyObject_CallFunction(
            get_logger_.get(), "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
        if (!logger) return nullptr;
        py::Ref level =
            py::Ref::steal(PyObject_CallMethod(logger.get(), "getEffectiveLevel", nullptr));
        if (!level) return nullptr;
        long value = PyLong_AsLong(level.get());
        if (value == -1 && PyErr_Occurred()) return nullptr;
        // Another thread may have filled the slot while Python ran; keep the first.
        auto [pos, _] =
            cache_.try_emplace(name, Cached{std::move(logger), static_cast<int>(value)});
        return &pos->second;
    }

    void forward_one(std::string_view target, Level level_in, std::string_view text) {
        const std::string name = logger_name(target);
        Cached* cached = resolve(name);
        if (cached == nullptr) {
            PyErr_Clear();
            return;
        }
        const int level = python_level(level_in);
        if (level < cached->effective_level) return;
        py::Ref message = py::Ref::steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!message) {
            PyErr_Clear();
            return;
        }
        // "%s" keeps '%' in native messages from being read as format directives.
        py::Ref result = py::Ref::steal(
            PyObject_CallMethod(cached->logger.get(), "log", "isO", level, "%s", message.get()));
        if (!result) PyErr_Clear();
    }

    py::Ref get_logger_;
    std::unordered_map<std::string, Cached> cache_;
};

// At most this many records are handed to Python per hold of the interpreter lock: each
// goes through `logging`'s handlers, and a queue full of them would otherwise keep the
// lock for as long as the flood lasts.
constexpr std::size_t kRecordsPerHold = 256;

// Records come from any thread: Zenoh's, the runtime's, a static initialiser's. None of
// them may wait for the interpreter lock (the thread holding it may be waiting for them:
// a session closing with the lock held waits for Zenoh's callbacks), so the sink only
// queues, and one thread of its own takes the lock and delivers, in arrival order.
class PythonSink final : public networking::log::Sink {
  public:
    explicit PythonSink(py::Ref get_logger) : forwarder_(std::move(get_logger)) {}

    bool enabled(std::string_view target, Level level) const override {
        if (level == Level::trace) return false;  // below the debug threshold
        if (level != Level::error && is_gossip_behaviour(target)) return false;
        return true;
    }

    void write(const networking::log::Record& record) override {
        start_delivery();
        queue_.push(record);
    }

    // Delivers what is queued on the calling thread, which holds the interpreter lock;
    // drops whose report the interval still held back are reported now.
    void flush() {
        std::vector<networking::log::OwnedRecord> batch;
        const std::size_t dropped = queue_.take_all(batch);
        deliver(batch, dropped);
    }

    // fork() copies only the thread that calls it: the child has no delivering thread
    // and starts its own on its first record.
    void before_fork() { queue_.before_fork(); }
    void after_fork_in_parent() { queue_.after_fork_in_parent(); }
    void after_fork_in_child() {
        queue_.after_fork_in_child();
        started_.store(false, std::memory_order_relaxed);
    }

  private:
    void start_delivery() {
        if (started_.load(std::memory_order_acquire)) return;
        if (started_.exchange(true, std::memory_order_acq_rel)) return;
        try {
            std::thread([this] { deliver_loop(); }).detach();
        } catch (...) {
            // No thread: records stay queued (and then drop) until an exit flush.
        }
    }

    void deliver(std::vector<networking::log::OwnedRecord>& batch, std::size_t dropped) {
        for (const auto& r : batch) forwarder_.forward(r.target, r.level, r.message);
        batch.clear();
        if (dropped != 0) {
            forwarder_.forward(networking::log_targets::kLogBridge, Level::warn,
                               fmt::format("{} native log records were dropped since the last "
                                           "report: they came faster than Python's logging "
                                           "took them",
                                           dropped));
        }
    }

    void deliver_loop() {
        std::vector<networking::log::OwnedRecord> batch;
        for (;;) {
            queue_.wait();
            // Threads of the native runtime may outlive the interpreter at exit. Records
            // are taken only once inside: what is still queued when the gate has closed
            // is delivered by the exit flush, what a thread had taken would be lost.
            if (!bridge::PythonGate::enter()) return;
            {
                py::Gil gil;
                // Taken with the lock held, so what came in while this thread waited for
                // it goes along; at most a batch, then the lock is let go, so a flood
                // cannot keep Python's own threads out.
                const std::size_t dropped = queue_.take(batch, kRecordsPerHold, false);
                deliver(batch, dropped);
            }
            bridge::PythonGate::leave();
        }
    }

    networking::log::LogQueue queue_;
    std::atomic<bool> started_{false};
    Forwarder forwarder_;  // used only with the interpreter lock held
};

PythonSink* g_sink = nullptr;  // the installed sink; lives until process exit

void sink_before_fork() {
    g_sink->before_fork();
}
void sink_after_fork_in_parent() {
    g_sink->after_fork_in_parent();
}
void sink_after_fork_in_child() {
    g_sink->after_fork_in_child();
}

PyObject* flush_at_exit(PyObject*, PyObject*) {
    if (g_sink != nullptr) g_sink->flush();
    Py_RETURN_NONE;
}

PyMethodDef g_flush_at_exit = {"_tavix_flush_native_log", flush_at_exit, METH_NOARGS, nullptr};

}  // namespace

std::string logger_name(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            out.push_back('.');
            ++i;
        } else {
            out.push_back(target[i]);
        }
    }
    return out;
}

bool install() {
    // A failed import keeps the sink it installed (the facade cannot take it back); a
    // retry must then report its own cause, not that a sink is already there.
    static bool installed = false;
    if (installed) return true;
    py::Ref logging = py::Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    py::Ref get_logger = py::Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
    if (!get_logger) return false;
    // Records still queued when the interpreter exits are delivered by the main thread
    // (the delivering thread may no longer enter by then).
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    py::Ref flush = py::Ref::steal(PyCFunction_New(&g_flush_at_exit, nullptr));
    if (!flush) return false;
    auto sink = std::make_unique<PythonSink>(std::move(get_logger));
    PythonSink* raw = sink.get();
    if (!networking::log::set_sink(std::move(sink))) {
        PyErr_SetString(PyExc_RuntimeError, networking::log::kAlreadyInitialized.data());
        return false;
    }
    g_sink = raw;
    installed = true;
    if (pthread_atfork(sink_before_fork, sink_after_fork_in_parent, sink_after_fork_in_child) !=
        0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the log bridge's fork handlers");
        return false;
    }
    py::Ref done = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", flush.get()));
    if (!done) return false;
    return true;
}

}  // namespace tavix::log_bridge
