#include "networking/networking_handle.h"

#include "args.h"
#include "bridge/asyncio_api.h"
#include "bridge/convert.h"
#include "bridge/fault.h"
#include "bridge/runtime.h"
#include "bridge/task.h"
#include "ident.h"
#include "networking/control_plane/driver.h"
#include "networking/events.h"
#include "networking/exception.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace tavix::networking_py {
namespace {

namespace asio = boost::asio;
namespace cp = networking::control_plane;
using networking::gossipsub::PublishError;

constexpr std::string_view kRecvTwice = "called recv twice concurrently";

// One `recv` call. Marked cancelled when its future is, which can be a moment before
// its task has unwound and let go of the stream.
struct Ticket {
    std::atomic<bool> cancelled{false};
};

// The running node and the lock its one consumer holds. Shared by the handle and the
// pending `recv`, so the node outlives the handle while a `recv` still polls it. The
// last share lets go of it on the node's own strand: its timers, sockets and tasks are
// only ever touched from there.
struct Node {
    explicit Node(std::unique_ptr<cp::EventStream> s) : stream(std::move(s)) {}
    std::unique_ptr<cp::EventStream> stream;

    enum class Take { taken, held, held_by_cancelled };
    // Never waits: a second consumer would steal the first one's events.
    Take try_take(const std::shared_ptr<Ticket>& ticket) {
        std::lock_guard lock(mutex);
        if (!holder) {
            holder = ticket;
            return Take::taken;
        }
        return holder->cancelled.load() ? Take::held_by_cancelled : Take::held;
    }
    void give_back() {
        std::lock_guard lock(mutex);
        holder.reset();
    }

    // Events the stream had ready when a `recv` took one, kept for the calls after it:
    // those complete on the calling thread without a round trip through the runtime.
    // Filled on the node's strand by the `recv` holding the stream; taken from any thread.
    static constexpr std::size_t kReadAheadEvents = 64;
    static constexpr std::size_t kReadAheadBytes = 1 << 20;  // of message payload

    // Only on the node's strand, while holding the stream.
    void read_ahead() {
        std::size_t bytes = 0;
        {
            std::lock_guard lock(mutex);
            for (const auto& e : ready) bytes += payload_size(e);
            if (ready.size() >= kReadAheadEvents || bytes >= kReadAheadBytes) return;
        }
        while (true) {
            std::optional<cp::FromSwarm> e = stream->try_next();
            if (!e) return;
            bytes += payload_size(*e);
            std::lock_guard lock(mutex);
            ready.push_back(std::move(*e));
            if (ready.size() >= kReadAheadEvents || bytes >= kReadAheadBytes) return;
        }
    }
    // Back to the front: an event taken for a `recv` whose caller gave up before it was
    // handed over. Only by the holder, so nothing read ahead can have overtaken it.
    void put_back(cp::FromSwarm e) {
        std::lock_guard lock(mutex);
        ready.push_front(std::move(e));
    }
    // The oldest event read ahead. With `unless_held`, nothing while a `recv` holds the
    // stream: an earlier call goes first.
    std::optional<cp::FromSwarm> take_ready(bool unless_held) {
        std::lock_guard lock(mutex);
        if ((unless_held && holder) || ready.empty()) return std::nullopt;
        std::optional<cp::FromSwarm> e = std::move(ready.front());
        ready.pop_front();
        return e;
    }

  private:
    static std::size_t payload_size(const cp::FromSwarm& e) {
        const auto* m = std::get_if<cp::event::Message>(&e);
        return m ? m->data.size() : 0;
    }

    std::mutex mutex;
    std::shared_ptr<Ticket> holder;  // the `recv` polling the stream, if any
    std::deque<cp::FromSwarm> ready;
};
using NodeRef = std::shared_ptr<Node>;

// The stream held by one `recv`, and the event taken for it until that is handed over.
// Lives in the task and then in the result on its way to the caller; let go of, however
// that ends, it gives the stream back, and an event never handed over (the caller gave
// up meanwhile) goes back first, so the next call gets it and nothing overtakes it.
struct Holding {
    NodeRef node;
    std::optional<cp::FromSwarm> event;

    explicit Holding(NodeRef n) : node(std::move(n)) {}
    Holding(Holding&& other) noexcept = default;  // leaves `other` without the node
    Holding& operator=(Holding&&) = delete;
    ~Holding() {
        if (!node) return;
        if (event) node->put_back(std::move(*event));
        node->give_back();
    }
};

NodeRef share(std::unique_ptr<Node> node) {
    const asio::any_io_executor ex = node->stream->executor();
    return NodeRef(node.release(), [ex](Node* n) { asio::post(ex, [n] { delete n; }); });
}

struct HandleObject {
    PyObject_HEAD
        // The only sender of the node's command queue: releasing the handle closes the
        // queue, and the node ends once the commands already queued have run.
        std::optional<cp::CommandSender>
            commands;
    NodeRef node;
    // The last `recv` that went to the runtime: its future, and the ticket that marks it
    // given up. Its done-callback marks that only at the loop's next turn; a call made
    // before then, right after a cancel(), must not be refused as a second consumer.
    py::Ref last_future;
    std::shared_ptr<Ticket> last_ticket;
};

PyTypeObject g_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

HandleObject* handle_of(PyObject* self) {
    return reinterpret_cast<HandleObject*>(self);
}

// --- construction ----------------------------------------------------------------------

PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kName = "NetworkingHandle";
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[3];
        if (!args::bind(kName, args, kwargs, {"identity", "bootstrap_peers", "listen_port"}, 1, a))
            return nullptr;
        const auto* keypair = ident::keypair_of(a[0]);
        if (keypair == nullptr) {
            args::type_error(kName, "identity", "Keypair", a[0]);
            return nullptr;
        }
        auto bootstrap = args::str_list(kName, "bootstrap_peers", a[1]);
        if (!bootstrap) return nullptr;
        std::uint16_t port = 0;
        if (a[2] != nullptr) {
            auto p = args::port(kName, "listen_port", a[2]);
            if (!p) return nullptr;
            port = *p;
        }

        // Built on this thread, the interpreter lock held: sockets and timers belong to
        // the shared runtime; nothing runs until the first `recv`.
        auto& io = bridge::shared_runtime();
        auto channel = cp::command_channel(io.get_executor());
        auto built = cp::create_swarm(io.get_executor(), keypair->clone(),
                                      std::move(channel.second), *bootstrap, port);
        if (!built) return bridge::raise_runtime_error(built.error().display());
        auto stream = std::move(*built).into_stream();
        NodeRef node = share(std::make_unique<Node>(std::move(stream)));

        auto* self = reinterpret_cast<HandleObject*>(type->tp_alloc(type, 0));
        if (self == nullptr) return nullptr;
        new (&self->commands) std::optional<cp::CommandSender>(std::move(channel.first));
        new (&self->node) NodeRef(std::move(node));
        new (&self->last_future) py::Ref();
        new (&self->last_ticket) std::shared_ptr<Ticket>();
        return reinterpret_cast<PyObject*>(self);
    });
}

void handle_dealloc(PyObject* obj) {
    auto* self = handle_of(obj);
    // Neither waits: the queue's closing wakes the node if a `recv` polls it, and the
    // node itself is let go of on its strand.
    self->commands.~optional();
    self->node.~NodeRef();
    self->last_future.~Ref();
    self->last_ticket.~shared_ptr();
    Py_TYPE(obj)->tp_free(obj);
}

// --- native bodies ---------------------------------------------------------------------
// Free functions taking their arguments by value: a coroutine frame must own what it
// uses. Results are awaited into named locals (GCC 12 mishandles non-trivial
// temporaries inside co_await).

PyObject* to_python(const std::optional<cp::FromSwarm>& item) {
    if (!item) return bridge::raise_channel_closed();
    if (const auto* m = std::get_if<cp::event::Message>(&*item)) {
        return make_message(m->origin.to_base58(), m->topic, m->data);
    }
    if (const auto* c = std::get_if<cp::event::Connected>(&*item)) {
        return make_connection(c->peer_id.to_base58(), true, c->remote_ip, c->remote_tcp_port);
    }
    const auto& d = std::get<cp::event::Disconnected>(*item);
    return make_connection(d.peer_id.to_base58(), false, "", 0);
}

bridge::Finish event_of(std::optional<cp::FromSwarm> item) {
    return [item = std::move(item)]() -> PyObject* { return to_python(item); };
}

// The event of a `recv` that held the stream: handed over (and so no longer the
// stream's) only once it is converted for the caller.
bridge::Finish delivery_of(Holding holding) {
    return [holding = std::move(holding)]() mutable -> PyObject* {
        const std::optional<cp::FromSwarm> item = std::exchange(holding.event, std::nullopt);
        return to_python(item);
    };
}

// How long a `recv` waits for a cancelled predecessor to let go of the stream: its task
// unwinds at its next step, so this is only ever a safety net.
constexpr auto kCancelledHolderGrace = std::chrono::seconds(5);

// Runs on the node's own strand (see recv()): the stream is awaited there directly, and
// a cancellation is emitted there by the bridge, with nothing handed between strands.
bridge::Body recv_body(NodeRef node, std::shared_ptr<Ticket> ticket) {
    Node::Take took = node->try_take(ticket);
    if (took == Node::Take::held_by_cancelled) {
        // A `recv` whose future was cancelled still unwinds: the caller already gave it
        // up, so this one is not a second consumer. Wait for the stream to come free.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + kCancelledHolderGrace;
        while (took == Node::Take::held_by_cancelled && std::chrono::steady_clock::now() < until) {
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::use_awaitable);
            took = node->try_take(ticket);
        }
    }
    if (took != Node::Take::taken) co_return [] { return bridge::raise_runtime_error(kRecvTwice); };
    Holding holding{node};
    holding.event = node->take_ready(false);
    if (holding.event) co_return delivery_of(std::move(holding));
    // A cancelled `recv` takes no event: the stream checks for that before each one.
    std::optional<cp::FromSwarm> item = co_await node->stream->next();
    holding.event = std::move(item);
    if (holding.event) node->read_ahead();
    co_return delivery_of(std::move(holding));
}

// Sends one command whose reply arrives on `receiver`, then waits for that reply. The
// sender's copy goes as soon as the command is queued.
template <typename T>
asio::awaitable<std::optional<T>> request(std::optional<cp::CommandSender> sender,
                                          cp::ToSwarm command, cp::ReplyReceiver<T> receiver) {
    const bool queued = co_await sender->send(std::move(command));
    sender.reset();
    if (!queued) co_return std::nullopt;
    std::optional<T> reply = co_await receiver.receive();
    co_return reply;
}

asio::any_io_executor reply_executor() {
    return bridge::shared_runtime().get_executor();
}

bridge::Body listen_addresses_body(std::optional<cp::CommandSender> sender) {
    auto channel = cp::reply_channel<std::vector<std::string>>(reply_executor());
    cp::ToSwarm command = cp::command::ListenAddresses{std::move(channel.first)};
    std::optional<std::vector<std::string>> addresses =
        co_await request(std::move(sender), std::move(command), std::move(channel.second));
    if (!addresses) co_return bridge::finish_channel_closed();
    co_return [addresses = std::move(*addresses)]() -> PyObject* {
        py::Ref list = py::Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const std::string& a : addresses) {
            py::Ref text = py::Ref::steal(
                PyUnicode_FromStringAndSize(a.data(), static_cast<Py_ssize_t>(a.size())));
            if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
        }
        return list.release();
    };
}

bridge::Body subscribe_body(std::optional<cp::CommandSender> sender, std::string topic) {
    auto channel = cp::reply_channel<cp::SubscribeReply>(reply_executor());
    cp::ToSwarm command = cp::command::Subscribe{std::move(topic), std::move(channel.first)};
    std::optional<cp::SubscribeReply> reply =
        co_await request(std::move(sender), std::move(command), std::move(channel.second));
    if (!reply) co_return bridge::finish_channel_closed();
    co_return [reply = std::move(*reply)]() -> PyObject* {
        if (!reply) return bridge::raise_runtime_error(reply.error().display());
        return PyBool_FromLong(*reply ? 1 : 0);
    };
}

bridge::Body unsubscribe_body(std::optional<cp::CommandSender> sender, std::string topic) {
    auto channel = cp::reply_channel<bool>(reply_executor());
    cp::ToSwarm command = cp::command::Unsubscribe{std::move(topic), std::move(channel.first)};
    std::optional<bool> reply =
        co_await request(std::move(sender), std::move(command), std::move(channel.second));
    if (!reply) co_return bridge::finish_channel_closed();
    co_return [was = *reply]() -> PyObject* { return PyBool_FromLong(was ? 1 : 0); };
}

// The three refusals a caller can act on get their own exception; the rest keep the
// gossip layer's own text.
PyObject* raise_publish_error(const PublishError& error) {
    switch (error.kind) {
        case PublishError::Kind::InsufficientPeers:
            raise(PublishRefusal::no_peers_subscribed);
            return nullptr;
        case PublishError::Kind::MessageTooLarge:
            raise(PublishRefusal::message_too_large);
            return nullptr;
        case PublishError::Kind::AllQueuesFull:
            raise(PublishRefusal::all_queues_full);
            return nullptr;
        default:
            return bridge::raise_runtime_error(error.display());
    }
}

bridge::Body publish_body(std::optional<cp::CommandSender> sender, std::string topic,
                          std::vector<std::uint8_t> payload) {
    auto channel = cp::reply_channel<cp::PublishReply>(reply_executor());
    cp::ToSwarm command =
        cp::command::Publish{std::move(topic), std::move(payload), std::move(channel.first)};
    std::optional<cp::PublishReply> reply =
        co_await request(std::move(sender), std::move(command), std::move(channel.second));
    if (!reply) co_return bridge::finish_channel_closed();
    co_return [reply = std::move(*reply)]() -> PyObject* {
        if (!reply) return raise_publish_error(reply.error());
        Py_RETURN_NONE;
    };
}

// --- methods ---------------------------------------------------------------------------

std::optional<cp::CommandSender> sender_of(PyObject* self) {
    return *handle_of(self)->commands;
}

PyObject* recv(PyObject* self, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        HandleObject* handle = handle_of(self);
        if (handle->last_future) {
            const auto* api = bridge::asyncio_api::names();
            if (api == nullptr) return nullptr;
            py::Ref cancelled = py::Ref::steal(
                PyObject_CallMethodNoArgs(handle->last_future.get(), api->cancelled));
            if (!cancelled) return nullptr;
            if (cancelled.get() == Py_True) handle->last_ticket->cancelled.store(true);
        }
        NodeRef node = handle->node;
        auto ticket = std::make_shared<Ticket>();
        asio::any_io_executor home = node->stream->executor();
        auto try_now = [node]() -> std::optional<bridge::Finish> {
            std::optional<cp::FromSwarm> ready = node->take_ready(true);
            if (!ready) return std::nullopt;
            return event_of(std::move(ready));
        };
        py::Ref future = py::Ref::steal(bridge::spawn_future(
            [node, ticket] { return recv_body(node, ticket); }, std::move(try_now),
            [ticket] { ticket->cancelled.store(true); }, std::move(home)));
        if (!future) return nullptr;
        handle->last_future = future;
        handle->last_ticket = std::move(ticket);
        return future.release();
    });
}

PyObject* listen_addresses(PyObject* self, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&] {
        return bridge::make_coroutine(self, "listen_addresses", "NetworkingHandle.listen_addresses",
                                      [self] { return listen_addresses_body(sender_of(self)); });
    });
}

// subscribe and unsubscribe: one str argument, checked at call time.
template <auto MakeBody>
PyObject* topic_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* name,
                       const char* qualname) {
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[1];
        if (!args::bind(name, args, kwargs, {"topic"}, 1, a)) return nullptr;
        auto topic = args::str(name, "topic", a[0]);
        if (!topic) return nullptr;
        // The coroutine keeps the handle alive, so the sender is read when it starts.
        return bridge::make_coroutine(self, name, qualname, [self, topic = std::move(*topic)] {
            return MakeBody(sender_of(self), topic);
        });
    });
}

PyObject* subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
    return topic_method<subscribe_body>(self, args, kwargs, "gossipsub_subscribe",
                                        "NetworkingHandle.gossipsub_subscribe");
}

PyObject* unsubscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
    return topic_method<unsubscribe_body>(self, args, kwargs, "gossipsub_unsubscribe",
                                          "NetworkingHandle.gossipsub_unsubscribe");
}

PyObject* publish(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kName = "gossipsub_publish";
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[2];
        if (!args::bind(kName, args, kwargs, {"topic", "data"}, 2, a)) return nullptr;
        auto topic = args::str(kName, "topic", a[0]);
        if (!topic) return nullptr;
        if (!args::require_bytes(kName, "data", a[1])) return nullptr;
        // A bytes object never changes: the payload is copied out of it when the
        // coroutine starts (never, if it is not awaited), with the lock held.
        return bridge::make_coroutine(
            self, kName, "NetworkingHandle.gossipsub_publish",
            [self, topic = std::move(*topic), data = py::Ref::borrow(a[1])] {
                const auto* bytes =
                    reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.get()));
                std::vector<std::uint8_t> payload(bytes, bytes + PyBytes_GET_SIZE(data.get()));
                return publish_body(sender_of(self), topic, std::move(payload));
            });
    });
}

template <typename Fn>
PyCFunction with_keywords(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef g_methods[] = {
    {"recv", recv, METH_NOARGS, "recv($self)\n--\n\n"},
    {"listen_addresses", listen_addresses, METH_NOARGS,
     "listen_addresses($self)\n--\n\n"
     "Return actual bound listener addresses, including OS-assigned TCP ports."},
    {"gossipsub_subscribe", with_keywords(subscribe), METH_VARARGS | METH_KEYWORDS,
     "gossipsub_subscribe($self, topic)\n--\n\n"
     "Subscribe to a `GossipSub` topic.\n\n"
     "Returns `True` if the subscription worked. Returns `False` if we were already subscribed."},
    {"gossipsub_unsubscribe", with_keywords(unsubscribe), METH_VARARGS | METH_KEYWORDS,
     "gossipsub_unsubscribe($self, topic)\n--\n\n"
     "Unsubscribes from a `GossipSub` topic.\n\n"
     "Returns `True` if we were subscribed to this topic. Returns `False` if we were not "
     "subscribed."},
    {"gossipsub_publish", with_keywords(publish), METH_VARARGS | METH_KEYWORDS,
     "gossipsub_publish($self, topic, data)\n--\n\n"
     "Publishes a message with multiple topics to the `GossipSub` network.\n\n"
     "If no peers are found that subscribe to this topic, throws `NoPeersSubscribedToTopicError` "
     "exception."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* build() {
    g_type.tp_name = "NetworkingHandle";
    g_type.tp_basicsize = sizeof(HandleObject);
    g_type.tp_flags = Py_TPFLAGS_DEFAULT;
    g_type.tp_doc = "NetworkingHandle(identity, bootstrap_peers=None, listen_port=0)\n--\n\n";
    g_type.tp_new = handle_new;
    g_type.tp_dealloc = handle_dealloc;
    g_type.tp_methods = g_methods;
    return PyType_Ready(&g_type) == 0 ? &g_type : nullptr;
}

}  // namespace

PyTypeObject* networking_handle_type() {
    static PyTypeObject* type = build();
    return type;
}

}  // namespace tavix::networking_py
