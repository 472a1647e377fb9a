#pragma once
// Conversions shared by every Python-facing operation: native error values to Python
// exceptions (`pyerr`), and the outcome of a closed command queue or reply.

#include "bridge/task.h"
#include "networking/util/result.h"
#include "py.h"

#include <string>
#include <string_view>
#include <utility>

namespace tavix::bridge {

inline constexpr std::string_view kChannelClosed = "Receiver channel closed unexpectedly";

// RuntimeError whose message is exactly the error's display text. Returns nullptr.
PyObject* raise_runtime_error(std::string_view text);
// ConnectionError "Receiver channel closed unexpectedly". Returns nullptr.
PyObject* raise_channel_closed();
// The same, deferred: for a body whose command queue or reply channel was closed.
inline Finish finish_channel_closed() {
    return [] { return raise_channel_closed(); };
}

// pyerr: a success value passes through `convert` (called with the lock held); an error
// value becomes a RuntimeError with its display text, unchanged.
template <typename T, typename Convert>
PyObject* pyerr(networking::Result<T>&& result, Convert&& convert) {
    if (!result) return raise_runtime_error(result.error().display());
    if constexpr (std::is_void_v<T>) {
        return std::forward<Convert>(convert)();
    } else {
        return std::forward<Convert>(convert)(std::move(*result));
    }
}

// The same, deferred: a Finish that raises or converts when Python collects it.
template <typename T, typename Convert>
Finish pyerr_later(networking::Result<T> result, Convert convert) {
    return [result = std::move(result), convert = std::move(convert)]() mutable {
        return pyerr(std::move(result), convert);
    };
}

inline PyObject* none() {
    Py_RETURN_NONE;
}

}  // namespace tavix::bridge
