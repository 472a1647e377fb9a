#include "log_bridge.h"

#include "bridge/runtime.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <string>
#include <unordered_map>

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

class PythonSink final : public networking::log::Sink {
  public:
    explicit PythonSink(py::Ref get_logger) : get_logger_(std::move(get_logger)) {}

    bool enabled(std::string_view target, Level level) const override {
        if (level == Level::trace) return false;  // below the debug threshold
        if (level != Level::error && is_gossip_behaviour(target)) return false;
        return true;
    }

    void write(const networking::log::Record& record) override {
        // Threads of the native runtime may outlive the interpreter at exit.
        if (!bridge::PythonGate::enter()) return;
        {
            py::Gil gil;
            PyObject* exc = PyErr_GetRaisedException();  // never disturb a pending error
            forward(record);
            PyErr_SetRaisedException(exc);
        }
        bridge::PythonGate::leave();
    }

  private:
    struct Cached {
        py::Ref logger;
        int effective_level;
    };

    // Called with the interpreter lock held, which is what guards the cache: no
    // native lock here, since the calls into Python may hand the interpreter lock to
    // another thread that then wants the cache too. Loggers and their effective levels
    // are resolved once per name and kept: a level changed later is not observed.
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

    void forward(const networking::log::Record& record) {
        const std::string name = logger_name(record.target);
        Cached* cached = resolve(name);
        if (cached == nullptr) {
            PyErr_Clear();
            return;
        }
        const int level = python_level(record.level);
        if (level < cached->effective_level) return;
        py::Ref message = py::Ref::steal(PyUnicode_DecodeUTF8(
            record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "replace"));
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
    if (!networking::log::set_sink(std::make_unique<PythonSink>(std::move(get_logger)))) {
        PyErr_SetString(PyExc_RuntimeError, networking::log::kAlreadyInitialized.data());
        return false;
    }
    installed = true;
    return true;
}

}  // namespace tavix::log_bridge
