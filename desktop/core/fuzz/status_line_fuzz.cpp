// libFuzzer target: the readiness probe's status-line parser over any bytes.
#include "desktop/core/http_status_line.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto parsed = tavix::desktop::parseStatusLine(bytes);
    if (parsed && (*parsed < 0 || *parsed > 999)) std::abort();
    if (!parsed && parsed.error() == tavix::desktop::StatusLineError::incomplete &&
        size >= tavix::desktop::kMaxStatusLineBytes) {
        std::abort();  // the bound must end the wait
    }
    return 0;
}
