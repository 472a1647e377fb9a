#include "bridge/pending.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace tavix::bridge {
namespace asio = boost::asio;

std::shared_ptr<Pending> Pending::spawn(Body body) {
    auto pending = std::make_shared<Pending>(shared_runtime());
    asio::co_spawn(pending->strand_, std::move(body),
                   asio::bind_cancellation_slot(
                       pending->signal_.slot(),
                       [pending](std::exception_ptr fault, Finish finish) {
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
    // The slot belongs to the strand; after completion the emit finds nothing to stop.
    asio::post(strand_, [self = shared_from_this()] {
        self->signal_.emit(asio::cancellation_type::terminal);
    });
    return job;
}

void Pending::set_on_abandon(std::move_only_function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!abandoned_) on_abandon_ = std::move(fn);
}

}  // namespace tavix::bridge
