#include "networking/util/blocking.h"

namespace networking::util {

namespace {
// Threads for Zenoh's blocking calls. More than one, so a put held up by congestion
// on one topic does not stall declarations and puts on others.
constexpr std::size_t kBlockingThreads = 4;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(kBlockingThreads);
    return pool;
}

}  // namespace networking::util
