#include "bridge/convert.h"

namespace tavix::bridge {

PyObject* raise_runtime_error(std::string_view text) {
    py::Ref message = py::Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
    return nullptr;
}

PyObject* raise_channel_closed() {
    PyErr_SetString(PyExc_ConnectionError, kChannelClosed.data());
    return nullptr;
}

}  // namespace tavix::bridge
