#include "exception.h"

namespace tavix::networking_py {
namespace {

struct Spec {
    const char* name;
    const char* doc;
    const char* text;  // str() of every instance, whatever its args
};

constexpr Spec kSpecs[] = {
    {"NoPeersSubscribedToTopicError", "NoPeersSubscribedToTopicError(*args)\n--\n\n",
     "No peers are currently subscribed to receive messages on this topic. Wait for peers to "
     "subscribe or check your network connectivity."},
    {"AllQueuesFullError", "AllQueuesFullError(*args)\n--\n\n",
     "All libp2p peers are unresponsive, resend the message or reconnect."},
    {"MessageTooLargeError", "MessageTooLargeError(*args)\n--\n\n",
     "Gossipsub message exceeds max_transmit_size. Reduce prompt length or increase the limit."},
};

PyTypeObject g_types[3] = {
    {PyVarObject_HEAD_INIT(nullptr, 0)},
    {PyVarObject_HEAD_INIT(nullptr, 0)},
    {PyVarObject_HEAD_INIT(nullptr, 0)},
};

const Spec& spec_of(PyObject* self) {
    for (int i = 0; i < 3; ++i)
        if (PyObject_TypeCheck(self, &g_types[i])) return kSpecs[i];
    return kSpecs[0];  // unreachable: the slots are only installed on these types
}

PyObject* exc_str(PyObject* self) {
    return PyUnicode_FromString(spec_of(self).text);
}

PyObject* exc_repr(PyObject* self) {
    // The class's own name (a Python subclass shows its name), the fixed text in
    // double quotes, no escaping.
    return PyUnicode_FromFormat("%s(\"%s\")", Py_TYPE(self)->tp_name, spec_of(self).text);
}

PyTypeObject* build(int i) {
    PyTypeObject& t = g_types[i];
    t.tp_name = kSpecs[i].name;
    t.tp_basicsize = sizeof(PyBaseExceptionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = kSpecs[i].doc;
    auto* base = reinterpret_cast<PyTypeObject*>(PyExc_Exception);
    t.tp_base = base;
    // Static subtypes of a GC type must name the collector hooks themselves.
    t.tp_traverse = base->tp_traverse;
    t.tp_clear = base->tp_clear;
    t.tp_dealloc = base->tp_dealloc;
    t.tp_str = exc_str;
    t.tp_repr = exc_repr;
    return PyType_Ready(&t) == 0 ? &t : nullptr;
}

}  // namespace

PyTypeObject* exception_type(PublishRefusal which) {
    static PyTypeObject* ready[3] = {build(0), build(1), build(2)};
    return ready[static_cast<int>(which)];
}

void raise(PublishRefusal which) {
    PyTypeObject* type = exception_type(which);
    if (type != nullptr) PyErr_SetNone(reinterpret_cast<PyObject*>(type));
}

}  // namespace tavix::networking_py
