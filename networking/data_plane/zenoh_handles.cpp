#include "networking/data_plane/zenoh_handles.h"

#include "networking/util/secret.h"

namespace networking::data_plane {

FfiMessage::~FfiMessage() {
    if (message_.ptr == nullptr) return;
    if (wipe_) wipe(message_.ptr, message_.len);
    tvz_message_free(&message_);
}

}  // namespace networking::data_plane
