#include "module.h"

#include "events.h"
#include "exception.h"
#include "networking_handle.h"
#include "zenoh_handle.h"
#include "zenoh_message.h"

namespace tavix::networking_py {
namespace {

bool add_type(PyObject* module, PyTypeObject* type) {
    if (type == nullptr) return false;
    return PyModule_AddObjectRef(module, type->tp_name, reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace

bool networking_submodule(PyObject* module) {
    return add_type(module, exception_type(PublishRefusal::no_peers_subscribed)) &&
           add_type(module, exception_type(PublishRefusal::all_queues_full)) &&
           add_type(module, exception_type(PublishRefusal::message_too_large)) &&
           add_type(module, networking_handle_type()) && add_type(module, from_swarm_type()) &&
           add_type(module, zenoh_handle_type()) && add_type(module, zenoh_message_type());
}

}  // namespace tavix::networking_py
