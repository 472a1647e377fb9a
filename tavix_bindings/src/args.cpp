#include "args.h"

#include <climits>

namespace tavix::args {

bool bind(const char* function, PyObject* args, PyObject* kwargs,
          std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
    const std::size_t count = names.size();
    const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
    for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
    if (static_cast<std::size_t>(given) > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd were given",
                     function, count, count == 1 ? "" : "s", given);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);

    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::size_t index = count;
            std::size_t i = 0;
            for (const char* name : names) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
                    index = i;
                    break;
                }
                ++i;
            }
            if (index == count) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                             function, key);
                return false;
            }
            if (out[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             function, names.begin()[index]);
                return false;
            }
            out[index] = value;
        }
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function,
                         names.begin()[i]);
            return false;
        }
    }
    return true;
}

void type_error(const char* function, const char* param, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s': expected %s, got '%s'", function, param,
                 expected, Py_TYPE(got)->tp_name);
}

std::optional<std::string> str(const char* function, const char* param, PyObject* value) {
    if (!PyUnicode_Check(value)) {
        type_error(function, param, "str", value);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) return std::nullopt;  // lone surrogates: UnicodeEncodeError set
    return std::string(utf8, static_cast<std::size_t>(size));
}

bool require_bytes(const char* function, const char* param, PyObject* value) {
    if (PyBytes_Check(value)) return true;
    type_error(function, param, "bytes", value);
    return false;
}

std::optional<bool> boolean(const char* function, const char* param, PyObject* value) {
    if (!PyBool_Check(value)) {
        type_error(function, param, "bool", value);
        return std::nullopt;
    }
    return value == Py_True;
}

std::optional<std::vector<std::string>> str_list(const char* function, const char* param,
                                                 PyObject* value) {
    std::vector<std::string> out;
    if (value == nullptr || value == Py_None) return out;
    if (PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument '%s': expected a sequence of str, got 'str' (a str is not "
                     "taken as a list of texts)",
                     function, param);
        return std::nullopt;
    }
    if (!PySequence_Check(value)) {
        type_error(function, param, "a sequence of str", value);
        return std::nullopt;
    }
    py::Ref items = py::Ref::steal(PySequence_Fast(value, ""));
    if (!items) {
        PyErr_Clear();
        type_error(function, param, "a sequence of str", value);
        return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError,
                         "%s() argument '%s': expected a sequence of str, got an item of type '%s'",
                         function, param, Py_TYPE(item)->tp_name);
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) return std::nullopt;
        out.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return out;
}

std::optional<std::uint16_t> port(const char* function, const char* param, PyObject* value) {
    if (!PyLong_Check(value)) {
        type_error(function, param, "int", value);
        return std::nullopt;
    }
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;  // the interpreter's OverflowError
    if (v < 0 || v > 65535) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace tavix::args
