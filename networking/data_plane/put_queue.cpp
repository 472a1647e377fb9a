#include "networking/data_plane/put_queue.h"

#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <exception>
#include <utility>

namespace networking::data_plane {

PutQueue::PutQueue(Limits limits) : state_(std::make_shared<State>()) {
    state_->limits = limits;
    // The thread shares the state: it outlives the queue when the queue is destroyed
    // from inside a put running on that thread.
    thread_ = std::thread([state = state_] { run(state); });
}

PutQueue::~PutQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the loop ends once the put that got us here returns
    } else {
        thread_.join();
    }
}

bool PutQueue::has_room(std::size_t bytes) const {
    const State& s = *state_;
    return s.count == 0 || (s.count < s.limits.items && s.bytes + bytes <= s.limits.bytes);
}

void PutQueue::push(Put put, std::size_t bytes, Done done) {
    std::unique_lock lock(state_->mutex);
    enqueue(lock, Item{std::move(put), bytes, std::move(done)});
}

void PutQueue::enqueue(std::unique_lock<std::mutex>& lock, Item item) {
    State& s = *state_;
    s.bytes += item.bytes;
    s.count += 1;
    s.items.push_back(std::move(item));
    const bool asleep = s.sleeping;
    lock.unlock();
    if (asleep) s.wake.notify_one();
}

void PutQueue::run(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.items.empty()) {
            if (s.stopping) return;
            s.sleeping = true;
            s.wake.wait(lock, [&] { return !s.items.empty() || s.stopping; });
            s.sleeping = false;
            continue;
        }
        Item item = std::move(s.items.front());
        s.items.pop_front();
        lock.unlock();

        Result<void> outcome = [&]() -> Result<void> {
            try {
                return item.put();
            } catch (const std::exception& e) {
                return fail(e.what());
            } catch (...) {
                return fail("unknown error");
            }
        }();
        const std::size_t bytes = item.bytes;
        Done done = std::move(item.done);
        // The put goes (and with it what it held: possibly the last share of the owner
        // of this queue) before the next one is taken.
        item.put = nullptr;
        if (done) {
            done(std::move(outcome));
        } else if (!outcome) {
            // Nobody waits for this one: its caller went on when it was queued.
            log::warn(log_targets::kZenohSession, "{} (queued; nobody was waiting for it)",
                      outcome.error().message);
        }
        done = nullptr;

        lock.lock();
        s.bytes -= bytes;
        s.count -= 1;
    }
}

}  // namespace networking::data_plane
