// tavix_bridge_probe: a test-only module that drives the bridge's paths the real classes
// reach only through broken invariants (native faults), plus a cancellable native wait.

#include "bridge/convert.h"
#include "bridge/fault.h"
#include "bridge/runtime.h"
#include "bridge/task.h"
#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_log.h"
#include "networking/util/log.h"
#include "send_py.h"
#include "zenoh_ffi/log_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace tavix;

// Native waits that ran to their end, and ones that were stopped on the way.
std::atomic<int> g_finished{0};
std::atomic<int> g_stopped{0};

// Its message can only be had by converting another fault: a fault inside the
// conversion of a fault, the case the boundary guard ends the process for.
struct NestedFault : std::exception {
    const char* what() const noexcept override {
        PyObject* inner = bridge::fault_exception(
            std::make_exception_ptr(std::runtime_error("inner")), /*bridge=*/false);
        Py_XDECREF(inner);
        return "outer";
    }
};

bridge::Body throwing_body(std::string message) {
    co_await asio::this_coro::executor;
    throw std::runtime_error(message);
}

bridge::Body sleeping_body(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (ec ? g_stopped : g_finished).fetch_add(1);
    co_return [seconds] { return PyFloat_FromDouble(seconds); };
}

using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

bridge::Body send_to_closed_body() {
    Queue queue(co_await asio::this_coro::executor, 1);
    queue.close();
    auto sent = co_await bridge::send_py(queue, 7);
    if (!sent) co_return bridge::finish_channel_closed();
    co_return [] { Py_RETURN_TRUE; };
}

bridge::Body error_body(std::string text) {
    networking::Result<void> failed = networking::fail(std::move(text));
    co_return bridge::pyerr_later(std::move(failed), bridge::none);
}

PyObject* sync_fault(PyObject*, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, []() -> PyObject* {
        throw std::logic_error("invariant broken in a synchronous call");
    });
}

PyObject* coroutine_fault(PyObject* self, PyObject*) {
    return bridge::make_coroutine(self, "coroutine_fault", "probe.coroutine_fault", [] {
        return throwing_body("invariant broken in a coroutine step");
    });
}

PyObject* future_fault(PyObject*, PyObject*) {
    return bridge::spawn_future([] { return throwing_body("invariant broken in a task"); });
}

PyObject* fault_in_fault(PyObject*, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, []() -> PyObject* { throw NestedFault(); });
}

PyObject* sleep(PyObject* self, PyObject* arg) {
    double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    return bridge::make_coroutine(self, "sleep", "probe.sleep",
                                  [seconds] { return sleeping_body(seconds); });
}

PyObject* sleep_future(PyObject*, PyObject* arg) {
    double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    return bridge::spawn_future([seconds] { return sleeping_body(seconds); });
}

PyObject* send_to_closed(PyObject* self, PyObject*) {
    return bridge::make_coroutine(self, "send_to_closed", "probe.send_to_closed",
                                  [] { return send_to_closed_body(); });
}

PyObject* native_error(PyObject* self, PyObject* arg) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
    if (text == nullptr) return nullptr;
    std::string copy(text, static_cast<std::size_t>(size));
    return bridge::make_coroutine(self, "native_error", "probe.native_error",
                                  [copy] { return error_body(copy); });
}

// The trust material this process's cluster key derives (authority PEM, a fresh member
// certificate and key), for configuring a foreign Zenoh peer of the same cluster.
PyObject* cluster_trust(PyObject*, PyObject*) {
    auto trust = networking::data_plane::data_plane_trust();
    if (!trust) return bridge::raise_runtime_error(trust.error().display());
    std::string_view key = trust->member_key_pem.view();
    return Py_BuildValue("(s#s#s#s#)", trust->ca_certificate_pem.data(),
                         static_cast<Py_ssize_t>(trust->ca_certificate_pem.size()),
                         trust->member_certificate_pem.data(),
                         static_cast<Py_ssize_t>(trust->member_certificate_pem.size()), key.data(),
                         static_cast<Py_ssize_t>(key.size()), trust->member_name.data(),
                         static_cast<Py_ssize_t>(trust->member_name.size()));
}

// Logs from a thread Python does not know, through the facade and through Zenoh's own
// logging (every level, see tvz_log_probe), while this thread keeps the interpreter lock
// and waits for it: the shape of a session closing with the lock held while Zenoh's
// threads log. Returns (whether the thread finished within 10 s, how often a value of a
// Zenoh record below warning level was formatted).
PyObject* log_from_native_thread(PyObject*, PyObject* arg) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
    if (text == nullptr) return nullptr;
    std::string copy(text, static_cast<std::size_t>(size));
    if (auto started = networking::data_plane::forward_zenoh_logs(); !started) {
        return bridge::raise_runtime_error(started.error().display());
    }
    auto formatted = std::make_shared<std::promise<std::size_t>>();
    auto done = formatted->get_future();
    std::thread([copy, formatted] {
        networking::log::warn("networking::probe", "facade {}", copy);
        formatted->set_value(
            tvz_log_probe(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size()));
    }).detach();
    // A thread stuck on the lock we hold stays stuck (and the test says so).
    const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const long below = finished ? static_cast<long>(done.get()) : -1;
    return Py_BuildValue("(Ol)", finished ? Py_True : Py_False, below);
}

// Logs `count` warnings "<i> <text>" under `target` from this thread, which keeps the
// interpreter lock throughout: the bridge can hand nothing to Python meanwhile, so its
// queue has to hold the whole burst (or drop from it).
PyObject* log_burst(PyObject*, PyObject* args) {
    const char* target = nullptr;
    Py_ssize_t target_size = 0;
    Py_ssize_t count = 0;
    const char* text = nullptr;
    Py_ssize_t text_size = 0;
    if (!PyArg_ParseTuple(args, "s#ns#", &target, &target_size, &count, &text, &text_size)) {
        return nullptr;
    }
    const std::string_view target_view(target, static_cast<std::size_t>(target_size));
    const std::string_view text_view(text, static_cast<std::size_t>(text_size));
    for (Py_ssize_t i = 0; i < count; ++i) {
        networking::log::warn(target_view, "{} {}", i, text_view);
    }
    Py_RETURN_NONE;
}

PyObject* counts(PyObject*, PyObject*) {
    return Py_BuildValue("(ii)", g_finished.load(), g_stopped.load());
}

PyMethodDef g_methods[] = {
    {"sync_fault", sync_fault, METH_NOARGS, nullptr},
    {"coroutine_fault", coroutine_fault, METH_NOARGS, nullptr},
    {"future_fault", future_fault, METH_NOARGS, nullptr},
    {"fault_in_fault", fault_in_fault, METH_NOARGS, nullptr},
    {"sleep", sleep, METH_O, nullptr},
    {"sleep_future", sleep_future, METH_O, nullptr},
    {"send_to_closed", send_to_closed, METH_NOARGS, nullptr},
    {"native_error", native_error, METH_O, nullptr},
    {"counts", counts, METH_NOARGS, nullptr},
    {"cluster_trust", cluster_trust, METH_NOARGS, nullptr},
    {"log_from_native_thread", log_from_native_thread, METH_O, nullptr},
    {"log_burst", log_burst, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "tavix_bridge_probe",
                        "Test-only probe of the asyncio bridge.", -1, g_methods};

}  // namespace

PyMODINIT_FUNC PyInit_tavix_bridge_probe() {
    bridge::configure_runtime();
    PyObject* module = PyModule_Create(&g_module);
    if (module == nullptr) return nullptr;
    if (!bridge::install_exit_hook()) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
