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

BlockingLane::BlockingLane() : state_(std::make_shared<State>()) {
    // The thread shares the state, so the context outlives its run() even when the
    // lane itself is destroyed from inside a call running on it.
    thread_ = std::thread([state = state_] { state->context.run(); });
}

BlockingLane::~BlockingLane() {
    state_->work.reset();  // run() returns once the queued calls are done
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

boost::asio::io_context::executor_type BlockingLane::get_executor() const {
    return state_->context.get_executor();
}

}  // namespace networking::util
