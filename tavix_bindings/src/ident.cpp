#include "ident.h"

#include "args.h"
#include "bridge/fault.h"

#include "networking/crypto/peer_id.h"
#include "networking/util/secret.h"

#include <new>
#include <optional>

namespace tavix::ident {
namespace {

using networking::crypto::Ed25519Keypair;

// Text of the key library's decoding error for anything but a 32-byte seed.
constexpr const char* kDecodingError = "Key decoding error: failed to parse Ed25519 secret key";

struct KeypairObject {
    PyObject_HEAD
        // Constructed in place after allocation; its destructor wipes the secret.
        std::optional<Ed25519Keypair>
            keypair;
};

PyTypeObject g_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject* wrap(Ed25519Keypair keypair) {
    auto* self = PyObject_New(KeypairObject, &g_type);
    if (self == nullptr) return nullptr;
    new (&self->keypair) std::optional<Ed25519Keypair>(std::move(keypair));
    return reinterpret_cast<PyObject*>(self);
}

void dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<KeypairObject*>(obj);
    self->keypair.~optional();
    PyObject_Free(obj);
}

PyObject* generate(PyObject*, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [] { return wrap(Ed25519Keypair::generate()); });
}

PyObject* from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return bridge::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* value;
        if (!args::bind("from_bytes", args, kwargs, {"bytes"}, 1, &value)) return nullptr;
        if (!args::require_bytes("from_bytes", "bytes", value)) return nullptr;

        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(value));
        if (size != Ed25519Keypair::kSeedSize) {
            PyErr_SetString(PyExc_RuntimeError, kDecodingError);
            return nullptr;
        }
        // Temporary copy, wiped as soon as the key has been taken from it.
        std::optional<networking::SecretBytes<Ed25519Keypair::kSeedSize>> copy;
        copy.emplace(std::span<const std::uint8_t, Ed25519Keypair::kSeedSize>(
            reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)), size));
        auto keypair = Ed25519Keypair::from_seed(copy->view());
        copy.reset();
        return wrap(std::move(keypair));
    });
}

PyObject* to_bytes(PyObject* obj, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&] {
        auto seed = reinterpret_cast<KeypairObject*>(obj)->keypair->seed();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(seed.data()), seed.size());
    });
}

PyObject* to_node_id(PyObject* obj, PyObject*) {
    return bridge::guarded<PyObject*>(nullptr, [&] {
        const auto& keypair = *reinterpret_cast<KeypairObject*>(obj)->keypair;
        auto text = networking::crypto::PeerId::from_public_key(keypair.public_key()).to_base58();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyMethodDef g_methods[] = {
    {"generate", generate, METH_NOARGS | METH_STATIC,
     "generate()\n--\n\nGenerate a new Ed25519 keypair."},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_bytes)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_bytes(bytes)\n--\n\nConstruct an Ed25519 keypair from secret key bytes"},
    {"to_bytes", to_bytes, METH_NOARGS,
     "to_bytes($self)\n--\n\nGet the secret key bytes underlying the keypair"},
    {"to_node_id", to_node_id, METH_NOARGS,
     "to_node_id($self)\n--\n\nConvert the `Keypair` into the corresponding `PeerId` string, "
     "which we use as our `NodeId`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* keypair_type() {
    static PyTypeObject* ready = []() -> PyTypeObject* {
        g_type.tp_name = "Keypair";
        g_type.tp_basicsize = sizeof(KeypairObject);
        g_type.tp_dealloc = dealloc;
        g_type.tp_flags =
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        g_type.tp_doc = "Identity keypair of a node.";
        g_type.tp_methods = g_methods;
        return PyType_Ready(&g_type) == 0 ? &g_type : nullptr;
    }();
    return ready;
}

const networking::crypto::Ed25519Keypair* keypair_of(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, &g_type)) return nullptr;
    return &*reinterpret_cast<KeypairObject*>(obj)->keypair;
}

}  // namespace tavix::ident
