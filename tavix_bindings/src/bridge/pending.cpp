#include "bridge/pending.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tavix::bridge {
namespace asio = boost::asio;

std::shared_ptr<Pending> Pending::spawn(Body body) {
    return spawn_on(asio::make_strand(shared_runtime()), std::move(body));
}

std::shared_ptr<Pending> Pending::spawn_on(asio::any_io_executor home, Body body) {
    auto pending = std::make_shared<Pending>(std::move(home));
    // The completion handler has no executor of its own, so co_spawn emits a
    // cancellation straight into the body, on home_, with no hand-over of its own.
    asio::co_spawn(pending->home_, std::move(body),
                   asio::bind_cancellation_slot(
                       pending->signal_.slot(), [pending](std::exception_ptr fault, Finish finish) {
                           pending->complete(std::move(fault), std::move(finish));
                       }));
    return pending;
}

void Pending::complete(std::exception_ptr fault, Finish finish) {
    std::unique_ptr<PythonJob> job;
    {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;  // nobody waits: the outcome goes with this frame
        outcome_.emplace(Outcome{std::move(fault), std::move(finish)});
        job = std::move(on_done_);
    }
    if (job) post_to_python(std::move(job));
}

std::optional<Pending::Outcome> Pending::take_or_arm(std::unique_ptr<PythonJob> job) {
    std::optional<Outcome> out;
    {
        std::lock_guard lock(mutex_);
        if (!outcome_) {
            on_done_ = std::move(job);
            return std::nullopt;
        }
        out.swap(outcome_);
    }
    return out;  // `job` is dropped here, outside the native lock, with the lock held
}

std::optional<Pending::Outcome> Pending::take() {
    std::optional<Outcome> out;
    std::lock_guard lock(mutex_);
    out.swap(outcome_);
    return out;
}

std::unique_ptr<PythonJob> Pending::abandon() {
    std::unique_ptr<PythonJob> job;
    std::optional<Outcome> dropped;
    std::move_only_function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        job = std::move(on_done_);
        dropped.swap(outcome_);
        hook.swap(on_abandon_);
    }
    if (hook) hook();
    // The slot belongs to home_; the post keeps the signal (and so the slot's handler)
    // alive until it runs. After completion the emit finds nothing to stop.
    asio::post(home_, [self = shared_from_this()] {
        self->signal_.emit(asio::cancellation_type::terminal);
    });
    return job;
}

void Pending::set_on_abandon(std::move_only_function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!abandoned_) on_abandon_ = std::move(fn);
}

}  // namespace tavix::bridge
