#include "networking/zenoh_message.h"

#include <structmember.h>

namespace tavix::networking_py {
namespace {

// Holds a str and a bytes object only: no cycles, no collector support needed.
struct MessageObject {
    PyObject_HEAD PyObject* topic;
    PyObject* data;
};

PyTypeObject g_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

void dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<MessageObject*>(obj);
    Py_XDECREF(self->topic);
    Py_XDECREF(self->data);
    PyObject_Free(obj);
}

PyObject* repr(PyObject* obj) {
    auto* self = reinterpret_cast<MessageObject*>(obj);
    return PyUnicode_FromFormat("ZenohMessage(topic=%R, data=<%zd bytes>)", self->topic,
                                PyBytes_GET_SIZE(self->data));
}

PyMemberDef g_members[] = {
    {"topic", Py_T_OBJECT_EX, offsetof(MessageObject, topic), Py_READONLY, nullptr},
    {"data", Py_T_OBJECT_EX, offsetof(MessageObject, data), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* build() {
    g_type.tp_name = "ZenohMessage";
    g_type.tp_basicsize = sizeof(MessageObject);
    g_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    g_type.tp_doc =
        "One inbound Zenoh sample handed to Python: the key (topic) it arrived on and\n"
        "its raw payload. Mirrors the `Message` arm of [`PyFromSwarm`]; the data-plane\n"
        "consumer demuxes by the `command_id` carried inside `data`.";
    g_type.tp_dealloc = dealloc;
    g_type.tp_repr = repr;
    g_type.tp_members = g_members;
    return PyType_Ready(&g_type) == 0 ? &g_type : nullptr;
}

}  // namespace

PyTypeObject* zenoh_message_type() {
    static PyTypeObject* type = build();
    return type;
}

PyObject* make_zenoh_message(std::string_view topic, std::span<const std::uint8_t> data) {
    PyTypeObject* type = zenoh_message_type();
    if (type == nullptr) return nullptr;
    py::Ref topic_obj = py::Ref::steal(
        PyUnicode_DecodeUTF8(topic.data(), static_cast<Py_ssize_t>(topic.size()), "replace"));
    if (!topic_obj) return nullptr;
    py::Ref data_obj = py::Ref::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
    if (!data_obj) return nullptr;
    auto* self = PyObject_New(MessageObject, type);
    if (self == nullptr) return nullptr;
    self->topic = topic_obj.release();
    self->data = data_obj.release();
    return reinterpret_cast<PyObject*>(self);
}

}  // namespace tavix::networking_py
