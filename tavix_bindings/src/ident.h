#pragma once
// `Keypair`: the node's Ed25519 identity as Python sees it.

#include "py.h"

#include "networking/crypto/ed25519.h"

namespace tavix::ident {

// Builds the type once; returns nullptr with an exception set on failure.
PyTypeObject* keypair_type();

// The keypair inside a `Keypair` object, or nullptr if `obj` is not one.
const networking::crypto::Ed25519Keypair* keypair_of(PyObject* obj);

}  // namespace tavix::ident
