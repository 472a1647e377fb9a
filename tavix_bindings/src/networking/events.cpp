#include "events.h"

#include "args.h"

#include <structmember.h>

namespace tavix::networking_py {
namespace {

// Both variants hold only str, bytes, bool and int objects: no reference cycles are
// possible, so they need no garbage-collector support.
struct MessageObject {
    PyObject_HEAD PyObject* origin;
    PyObject* topic;
    PyObject* data;
};

struct ConnectionObject {
    PyObject_HEAD PyObject* peer_id;
    PyObject* connected;
    PyObject* remote_ip;
    PyObject* remote_tcp_port;
};

PyTypeObject g_base = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject g_message = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject g_connection = {PyVarObject_HEAD_INIT(nullptr, 0)};

// --- Message ---------------------------------------------------------------------------

PyObject* new_message(PyObject* origin, PyObject* topic, PyObject* data) {
    auto* self = PyObject_New(MessageObject, &g_message);
    if (self == nullptr) return nullptr;
    self->origin = Py_NewRef(origin);
    self->topic = Py_NewRef(topic);
    self->data = Py_NewRef(data);
    return reinterpret_cast<PyObject*>(self);
}

PyObject* message_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kName = "PyFromSwarm_Message";
    PyObject* a[3];
    if (!args::bind(kName, args, kwargs, {"origin", "topic", "data"}, 3, a)) return nullptr;
    if (!PyUnicode_Check(a[0])) return args::type_error(kName, "origin", "str", a[0]), nullptr;
    if (!PyUnicode_Check(a[1])) return args::type_error(kName, "topic", "str", a[1]), nullptr;
    if (!args::require_bytes(kName, "data", a[2])) return nullptr;
    return new_message(a[0], a[1], a[2]);
}

void message_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<MessageObject*>(obj);
    Py_XDECREF(self->origin);
    Py_XDECREF(self->topic);
    Py_XDECREF(self->data);
    PyObject_Free(obj);
}

PyObject* message_repr(PyObject* obj) {
    auto* self = reinterpret_cast<MessageObject*>(obj);
    return PyUnicode_FromFormat("PyFromSwarm.Message(origin=%R, topic=%R, data=<%zd bytes>)",
                                self->origin, self->topic, PyBytes_GET_SIZE(self->data));
}

PyMemberDef g_message_members[] = {
    {"origin", Py_T_OBJECT_EX, offsetof(MessageObject, origin), Py_READONLY, nullptr},
    {"topic", Py_T_OBJECT_EX, offsetof(MessageObject, topic), Py_READONLY, nullptr},
    {"data", Py_T_OBJECT_EX, offsetof(MessageObject, data), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- Connection ------------------------------------------------------------------------

PyObject* new_connection(PyObject* peer_id, bool connected, PyObject* remote_ip,
                         std::uint16_t port) {
    py::Ref port_obj = py::Ref::steal(PyLong_FromLong(port));
    if (!port_obj) return nullptr;
    auto* self = PyObject_New(ConnectionObject, &g_connection);
    if (self == nullptr) return nullptr;
    self->peer_id = Py_NewRef(peer_id);
    self->connected = Py_NewRef(connected ? Py_True : Py_False);
    self->remote_ip = Py_NewRef(remote_ip);
    self->remote_tcp_port = port_obj.release();
    return reinterpret_cast<PyObject*>(self);
}

PyObject* connection_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kName = "PyFromSwarm_Connection";
    PyObject* a[4];
    if (!args::bind(kName, args, kwargs, {"peer_id", "connected", "remote_ip", "remote_tcp_port"},
                    4, a))
        return nullptr;
    if (!PyUnicode_Check(a[0])) return args::type_error(kName, "peer_id", "str", a[0]), nullptr;
    auto connected = args::boolean(kName, "connected", a[1]);
    if (!connected) return nullptr;
    if (!PyUnicode_Check(a[2])) return args::type_error(kName, "remote_ip", "str", a[2]), nullptr;
    auto port = args::port(kName, "remote_tcp_port", a[3]);
    if (!port) return nullptr;
    return new_connection(a[0], *connected, a[2], *port);
}

void connection_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<ConnectionObject*>(obj);
    Py_XDECREF(self->peer_id);
    Py_XDECREF(self->connected);
    Py_XDECREF(self->remote_ip);
    Py_XDECREF(self->remote_tcp_port);
    PyObject_Free(obj);
}

PyObject* connection_repr(PyObject* obj) {
    auto* self = reinterpret_cast<ConnectionObject*>(obj);
    return PyUnicode_FromFormat(
        "PyFromSwarm.Connection(peer_id=%R, connected=%R, remote_ip=%R, remote_tcp_port=%R)",
        self->peer_id, self->connected, self->remote_ip, self->remote_tcp_port);
}

PyMemberDef g_connection_members[] = {
    {"peer_id", Py_T_OBJECT_EX, offsetof(ConnectionObject, peer_id), Py_READONLY, nullptr},
    {"connected", Py_T_OBJECT_EX, offsetof(ConnectionObject, connected), Py_READONLY, nullptr},
    {"remote_ip", Py_T_OBJECT_EX, offsetof(ConnectionObject, remote_ip), Py_READONLY, nullptr},
    {"remote_tcp_port", Py_T_OBJECT_EX, offsetof(ConnectionObject, remote_tcp_port), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- type construction -----------------------------------------------------------------

bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value) {
    // The types are immutable to Python; we fill their dicts once, right after
    // PyType_Ready, and tell the type cache.
    int rc = PyDict_SetItemString(type->tp_dict, name, value);
    PyType_Modified(type);
    return rc == 0;
}

bool set_match_args(PyTypeObject* type, std::initializer_list<const char*> names) {
    py::Ref tuple = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return false;
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (s == nullptr) return false;
        PyTuple_SET_ITEM(tuple.get(), i++, s);
    }
    return set_class_attr(type, "__match_args__", tuple.get());
}

constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

PyTypeObject* build() {
    g_base.tp_name = "PyFromSwarm";
    g_base.tp_basicsize = sizeof(PyObject);
    g_base.tp_flags = kFlags | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    if (PyType_Ready(&g_base) < 0) return nullptr;

    g_message.tp_name = "PyFromSwarm_Message";
    g_message.tp_basicsize = sizeof(MessageObject);
    g_message.tp_base = &g_base;
    g_message.tp_flags = kFlags;
    g_message.tp_doc = "PyFromSwarm_Message(origin, topic, data)\n--\n\n";
    g_message.tp_new = message_new;
    g_message.tp_dealloc = message_dealloc;
    g_message.tp_repr = message_repr;
    g_message.tp_members = g_message_members;
    if (PyType_Ready(&g_message) < 0) return nullptr;

    g_connection.tp_name = "PyFromSwarm_Connection";
    g_connection.tp_basicsize = sizeof(ConnectionObject);
    g_connection.tp_base = &g_base;
    g_connection.tp_flags = kFlags;
    g_connection.tp_doc =
        "PyFromSwarm_Connection(peer_id, connected, remote_ip, remote_tcp_port)\n--\n\n";
    g_connection.tp_new = connection_new;
    g_connection.tp_dealloc = connection_dealloc;
    g_connection.tp_repr = connection_repr;
    g_connection.tp_members = g_connection_members;
    if (PyType_Ready(&g_connection) < 0) return nullptr;

    if (!set_match_args(&g_message, {"origin", "topic", "data"}) ||
        !set_match_args(&g_connection, {"peer_id", "connected", "remote_ip", "remote_tcp_port"}) ||
        !set_class_attr(&g_base, "Message", reinterpret_cast<PyObject*>(&g_message)) ||
        !set_class_attr(&g_base, "Connection", reinterpret_cast<PyObject*>(&g_connection)))
        return nullptr;
    return &g_base;
}

py::Ref text(std::string_view s) {
    return py::Ref::steal(
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

PyTypeObject* from_swarm_type() {
    static PyTypeObject* ready = build();
    return ready;
}

PyObject* make_message(std::string_view origin, std::string_view topic,
                       std::span<const std::uint8_t> data) {
    py::Ref o = text(origin), t = text(topic);
    py::Ref d = py::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                         static_cast<Py_ssize_t>(data.size())));
    if (!o || !t || !d) return nullptr;
    return new_message(o.get(), t.get(), d.get());
}

PyObject* make_connection(std::string_view peer_id, bool connected, std::string_view remote_ip,
                          std::uint16_t remote_tcp_port) {
    py::Ref p = text(peer_id), ip = text(remote_ip);
    if (!p || !ip) return nullptr;
    return new_connection(p.get(), connected, ip.get(), remote_tcp_port);
}

}  // namespace tavix::networking_py
