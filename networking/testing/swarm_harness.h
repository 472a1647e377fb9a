#pragma once
// Test support: runs a Swarm on a multi-threaded runtime the way the node does (one task
// on the swarm's strand that polls and waits), records its events, and lets a test act
// on the swarm from its own thread.

#include "networking/swarm/swarm.h"
#include "networking/testing/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace networking::testing {

namespace asio = boost::asio;

template <typename B>
class SwarmHarness {
  public:
    using Event = typename B::Event;

    SwarmHarness(std::shared_ptr<swarm::SwarmCore> core, std::unique_ptr<B> behaviour)
        : swarm_(std::make_unique<swarm::Swarm<B>>(std::move(core), std::move(behaviour))),
          executor_(swarm_->executor()) {}
    ~SwarmHarness() { stop(); }

    // Starts the driving task.
    void start() {
        auto self = state_;
        asio::co_spawn(executor_, drive(std::move(swarm_), self), asio::detached);
    }

    // Stops the task and drops the swarm on its strand; waits for that.
    void stop() {
        if (!state_->running.exchange(false)) return;
        auto done = state_->finished.get_future();
        asio::post(executor_, [s = state_] {
            if (s->core) s->core->wake();
        });
        done.wait();
    }

    // Runs `fn(swarm)` on the swarm's strand and waits for it.
    template <typename F>
    auto on_swarm(F fn) {
        using R = std::invoke_result_t<F&, swarm::Swarm<B>&>;
        std::promise<R> result;
        auto done = result.get_future();
        asio::post(executor_, [s = state_, &fn, &result] { result.set_value(fn(*s->swarm)); });
        return done.get();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    // Waits until some recorded event satisfies `match`.
    bool wait_for(const std::function<bool(const Event&)>& match,
                  std::chrono::milliseconds timeout = 10s) {
        return wait_until(
            [&] {
                std::lock_guard lock(state_->mutex);
                for (const auto& e : state_->events)
                    if (match(e)) return true;
                return false;
            },
            timeout);
    }
    // Waits until at least `n` recorded events satisfy `match`.
    bool wait_count(const std::function<bool(const Event&)>& match, std::size_t n,
                    std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return count(match) >= n; }, timeout);
    }
    std::size_t count(const std::function<bool(const Event&)>& match) const {
        std::lock_guard lock(state_->mutex);
        std::size_t n = 0;
        for (const auto& e : state_->events) n += match(e) ? 1 : 0;
        return n;
    }

  private:
    struct State {
        std::atomic<bool> running{true};
        std::promise<void> finished;
        mutable std::mutex mutex;
        std::vector<Event> events;
        swarm::Swarm<B>* swarm = nullptr;  // valid while the task runs (strand only)
        std::shared_ptr<swarm::SwarmCore> core;
    };

    static asio::awaitable<void> drive(std::unique_ptr<swarm::Swarm<B>> swarm,
                                       std::shared_ptr<State> s) {
        s->swarm = swarm.get();
        s->core = std::shared_ptr<swarm::SwarmCore>(swarm->core().shared_from_this());
        while (s->running) {
            while (auto e = swarm->poll()) {
                std::lock_guard lock(s->mutex);
                s->events.push_back(std::move(*e));
            }
            if (!s->running) break;
            co_await swarm->wait();
        }
        s->swarm = nullptr;
        swarm.reset();
        s->core.reset();
        s->finished.set_value();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<swarm::Swarm<B>> swarm_;
    asio::any_io_executor executor_;
};

}  // namespace networking::testing
