#include "networking/zenoh_handle.h"

#include "args.h"
#include "bridge/allow_threads.h"
#include "bridge/convert.h"
#include "bridge/fault.h"
#include "bridge/runtime.h"
#include "bridge/task.h"
#include "networking/data_plane/zenoh_session.h"
#include "networking/zenoh_message.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <new>

namespace tavix::networking_py {
namespace {

namespace asio = boost::asio;
using networking::data_plane::InboundPair;
using networking::data_plane::ZenohConfig;
using networking::data_plane::ZenohSession;
using Session = std::shared_ptr<ZenohSession>;

// The handle's `recv` calls are served in the order they were made: their bodies start
// on one strand, so they queue for the session's inbound queue in call order (on
// strands of their own, two workers could start them the other way round), and a call
// takes a waiting sample at once only while no earlier call still waits.
struct Receivers {
    asio::any_io_executor strand;
    std::atomic<std::size_t> waiting{0};
};
using ReceiversRef = std::shared_ptr<Receivers>;

// Counts a `recv` body as waiting for as long as its frame lives.
class Waiting {
  public:
    explicit Waiting(ReceiversRef r) : receivers_(std::move(r)) {
        receivers_->waiting.fetch_add(1);
    }
    Waiting(Waiting&& other) noexcept : receivers_(std::move(other.receivers_)) {}
    Waiting& operator=(Waiting&&) = delete;
    ~Waiting() {
        if (receivers_) receivers_->waiting.fetch_sub(1);
    }

  private:
    ReceiversRef receivers_;
};

struct HandleObject {
    PyObject_HEAD Session session;
    ReceiversRef receivers;
};

PyTypeObject g_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

const Session& session_of(PyObject* self) {
    return reinterpret_cast<HandleObject*>(self)->session;
}

Session open_session(ZenohConfig config, PyObject** error) {
    // The open derives the cluster key and waits for Zenoh: without the interpreter
    // lock, so Zenoh's threads can log meanwhile and a key derivation that logs never
    // waits on a lock this thread holds.
    auto opened = bridge::allow_threads([&] {
        auto& io = bridge::shared_runtime();
        return asio::co_spawn(io, ZenohSession::open(std::move(config)), asio::use_future).get();
    });
    if (!opened) {
        *error = bridge::raise_runtime_error(opened.error().display());
        return nullptr;
    }
    return std::move(*opened);
}

PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kName = "ZenohHandle";
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[4];
        if (!args::bind(
                kName, args, kwargs,
                {"listen_endpoints", "connect_endpoints", "namespace", "multicast_scouting"}, 0, a))
            return nullptr;
        ZenohConfig config;
        auto listen = args::str_list(kName, "listen_endpoints", a[0]);
        if (!listen) return nullptr;
        auto connect = args::str_list(kName, "connect_endpoints", a[1]);
        if (!connect) return nullptr;
        config.listen_endpoints = std::move(*listen);
        config.connect_endpoints = std::move(*connect);
        if (a[2] != nullptr && a[2] != Py_None) {
            auto ns = args::str(kName, "namespace", a[2]);
            if (!ns) return nullptr;
            config.namespace_ = std::move(*ns);
        }
        if (a[3] != nullptr) {
            auto scouting = args::boolean(kName, "multicast_scouting", a[3]);
            if (!scouting) return nullptr;
            config.multicast_scouting = *scouting;
        }

        auto receivers = std::make_shared<Receivers>();
        receivers->strand = asio::make_strand(bridge::shared_runtime());
        PyObject* error = nullptr;
        Session session = open_session(std::move(config), &error);
        if (!session) return error;

        auto* self = reinterpret_cast<HandleObject*>(type->tp_alloc(type, 0));
        if (self == nullptr) {
            bridge::allow_threads([&] { session.reset(); });
            return nullptr;
        }
        new (&self->session) Session(std::move(session));
        new (&self->receivers) ReceiversRef(std::move(receivers));
        return reinterpret_cast<PyObject*>(self);
    });
}

void handle_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<HandleObject*>(obj);
    // Closing the session waits for Zenoh's callbacks, which may want the interpreter
    // lock to log: let go of it while the last share goes.
    {
        bridge::AllowThreads released;
        self->session.~Session();
    }
    self->receivers.~ReceiversRef();
    Py_TYPE(obj)->tp_free(obj);
}

// --- native bodies ---------------------------------------------------------------------
// Free functions taking their arguments by value: a coroutine frame must own what it
// uses (a capturing lambda's captures would die with the lambda). Results are awaited
// into named locals (GCC 12 mishandles non-trivial temporaries inside co_await).

// The payload's buffer goes back to the session's pool once copied into the bytes
// object (the pool, not the session: a Finish may be dropped with the lock held).
bridge::Finish message_of(std::optional<InboundPair> pair, const Session& session) {
    return [pair = std::move(pair), pool = session->buffers()]() mutable -> PyObject* {
        if (!pair) return bridge::raise_channel_closed();
        PyObject* message = make_zenoh_message(pair->topic, pair->data);
        pool->give(std::move(pair->data));
        return message;
    };
}

bridge::Body recv_body(Session session, Waiting) {
    std::optional<InboundPair> pair = co_await session->recv();
    co_return message_of(std::move(pair), session);
}

bridge::Body listen_addresses_body(Session session) {
    std::vector<std::string> locators = session->listen_addresses();
    co_return [locators = std::move(locators)]() -> PyObject* {
        py::Ref list = py::Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const std::string& l : locators) {
            py::Ref text = py::Ref::steal(
                PyUnicode_DecodeUTF8(l.data(), static_cast<Py_ssize_t>(l.size()), "replace"));
            if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
        }
        return list.release();
    };
}

bridge::Body link_destinations_body(Session session) {
    std::vector<std::string> locators = session->member_link_destinations();
    co_return [locators = std::move(locators)]() -> PyObject* {
        py::Ref list = py::Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const std::string& l : locators) {
            py::Ref text = py::Ref::steal(
                PyUnicode_DecodeUTF8(l.data(), static_cast<Py_ssize_t>(l.size()), "replace"));
            if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
        }
        return list.release();
    };
}

bridge::Body peer_count_body(Session session) {
    const std::size_t count = session->connected_peer_count();
    co_return [count] { return PyLong_FromSize_t(count); };
}

bridge::Body subscribe_body(Session session, std::string topic) {
    networking::Result<void> done = co_await session->subscribe(std::move(topic));
    co_return bridge::pyerr_later(std::move(done), bridge::none);
}

bridge::Body publish_body(Session session, std::string topic, std::vector<std::uint8_t> payload) {
    networking::Result<void> done = co_await session->publish(std::move(topic), std::move(payload));
    co_return bridge::pyerr_later(std::move(done), bridge::none);
}

// --- methods ---------------------------------------------------------------------------

PyObject* recv(PyObject* self, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&] {
        Session session = session_of(self);
        ReceiversRef receivers = reinterpret_cast<HandleObject*>(self)->receivers;
        auto try_now = [session, receivers]() -> std::optional<bridge::Finish> {
            if (receivers->waiting.load() != 0) return std::nullopt;  // an earlier call goes first
            std::optional<InboundPair> pair = session->try_recv();
            if (!pair) return std::nullopt;
            return message_of(std::move(pair), session);
        };
        asio::any_io_executor strand = receivers->strand;
        return bridge::spawn_future(
            [session, receivers] { return recv_body(session, Waiting(receivers)); },
            std::move(try_now), {}, std::move(strand));
    });
}

PyObject* listen_addresses(PyObject* self, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&] {
        Session session = session_of(self);
        return bridge::make_coroutine(self, "listen_addresses", "ZenohHandle.listen_addresses",
                                      [session] { return listen_addresses_body(session); });
    });
}

PyObject* connected_peer_count(PyObject* self, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&] {
        Session session = session_of(self);
        return bridge::make_coroutine(self, "zenoh_connected_peer_count",
                                      "ZenohHandle.zenoh_connected_peer_count",
                                      [session] { return peer_count_body(session); });
    });
}

PyObject* link_destinations(PyObject* self, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&] {
        Session session = session_of(self);
        return bridge::make_coroutine(self, "link_destinations", "ZenohHandle.link_destinations",
                                      [session] { return link_destinations_body(session); });
    });
}

PyObject* subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kName = "zenoh_subscribe";
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[1];
        if (!args::bind(kName, args, kwargs, {"topic"}, 1, a)) return nullptr;
        auto topic = args::str(kName, "topic", a[0]);
        if (!topic) return nullptr;
        Session session = session_of(self);
        return bridge::make_coroutine(
            self, kName, "ZenohHandle.zenoh_subscribe",
            [session, topic = std::move(*topic)] { return subscribe_body(session, topic); });
    });
}

PyObject* publish(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kName = "zenoh_publish";
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[2];
        if (!args::bind(kName, args, kwargs, {"topic", "data"}, 2, a)) return nullptr;
        auto topic = args::str(kName, "topic", a[0]);
        if (!topic) return nullptr;
        if (!args::require_bytes(kName, "data", a[1])) return nullptr;
        Session session = session_of(self);
        // A bytes object never changes: the payload is copied out of it only when the
        // coroutine starts (never, if it is not awaited), with the lock held. While the
        // session's put queue has room the put is queued there and then, on this
        // thread: the queue never waits, so the lock stays held for it.
        return bridge::make_coroutine(
            self, kName, "ZenohHandle.zenoh_publish",
            [session, topic = std::move(*topic), data = py::Ref::borrow(a[1])]() -> bridge::Launch {
                const auto* bytes =
                    reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.get()));
                const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
                std::vector<std::uint8_t> payload = session->payload_buffer(size);
                payload.assign(bytes, bytes + size);
                if (session->try_publish(topic, payload)) return bridge::Finish(bridge::none);
                return publish_body(session, topic, std::move(payload));
            });
    });
}

PyObject* scouting_address(PyObject* self, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& address = session_of(self)->scouting_address();
        if (!address) Py_RETURN_NONE;
        return PyUnicode_FromStringAndSize(address->data(),
                                           static_cast<Py_ssize_t>(address->size()));
    });
}

PyMethodDef g_methods[] = {
    {"recv", recv, METH_NOARGS,
     "recv($self)\n--\n\nAwait the next inbound `(topic, data)` sample."},
    {"listen_addresses", listen_addresses, METH_NOARGS,
     "listen_addresses($self)\n--\n\n"
     "Return actual bound data-plane locators without changing connectivity."},
    {"zenoh_subscribe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(subscribe)),
     METH_VARARGS | METH_KEYWORDS,
     "zenoh_subscribe($self, topic)\n--\n\nSubscribe to a Zenoh key (topic). Idempotent."},
    {"zenoh_publish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(publish)),
     METH_VARARGS | METH_KEYWORDS,
     "zenoh_publish($self, topic, data)\n--\n\n"
     "Publish `data` on a Zenoh key (Reliable + Block + single priority)."},
    {"zenoh_connected_peer_count", connected_peer_count, METH_NOARGS,
     "zenoh_connected_peer_count($self)\n--\n\n"
     "Count the cluster members this session holds an authenticated transport to.\n\n"
     "Zero while cluster peers advertise Zenoh means this node's data plane\n"
     "is isolated (its remote streams will fail) even though the libp2p\n"
     "control plane is healthy; Python advertises the count so cluster\n"
     "health can say so instead of streams dying silently. Links whose peer\n"
     "does not present the cluster's member certificate never count."},
    {"link_destinations", link_destinations, METH_NOARGS,
     "link_destinations($self)\n--\n\n"
     "Return the far-end locators of the links whose peer presented the cluster's\n"
     "member certificate: a connect endpoint is up while it is among them."},
    {"scouting_address", scouting_address, METH_NOARGS,
     "scouting_address($self)\n--\n\n"
     "Multicast scouting address (`224.0.0.224:<port>`), or None when off.\n\n"
     "The port derives from the cluster key, so each cluster scouts on its\n"
     "own port; operators open it (UDP) in host firewalls. Not secret."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build() {
    g_type.tp_name = "ZenohHandle";
    g_type.tp_basicsize = sizeof(HandleObject);
    g_type.tp_flags = Py_TPFLAGS_DEFAULT;
    g_type.tp_doc =
        "ZenohHandle(listen_endpoints=None, connect_endpoints=None, namespace=None, "
        "multicast_scouting=False)\n--\n\n"
        "Handle to the Zenoh peer session backing the data plane (Phase 1).\n\n"
        "Separate from [`PyNetworkingHandle`] (libp2p): only the DATA topic is routed\n"
        "here when the `zenoh_data_plane` flag is on. Methods mirror the gossipsub\n"
        "surface (subscribe / publish / recv) so the Python `Router` can treat it as\n"
        "an alternate transport backend.";
    g_type.tp_new = handle_new;
    g_type.tp_dealloc = handle_dealloc;
    g_type.tp_methods = g_methods;
    return PyType_Ready(&g_type) == 0 ? &g_type : nullptr;
}

}  // namespace

PyTypeObject* zenoh_handle_type() {
    static PyTypeObject* type = build();
    return type;
}

}  // namespace tavix::networking_py
