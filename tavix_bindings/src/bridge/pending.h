#pragma once
// The state a native task shares with the Python object waiting for it. The native
// side stores the outcome and posts the waiter's job; the Python side, holding the
// interpreter lock, arms the job, collects the outcome or gives up (cancellation).

#include "bridge/runtime.h"
#include "bridge/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavix::bridge {

class Pending : public std::enable_shared_from_this<Pending> {
  public:
    // `home` runs the body and everything that touches its cancellation: a strand (or
    // one thread), since the signal is not safe to emit from two threads at once.
    explicit Pending(boost::asio::any_io_executor home) : home_(std::move(home)) {}

    // Spawns the body on a strand of its own on the shared runtime, cancellable through
    // abandon().
    static std::shared_ptr<Pending> spawn(Body body);
    // Spawns the body on `home`, a strand the caller names: a body that waits for what
    // that strand completes then waits without crossing strands, and its cancellation
    // is emitted there directly.
    static std::shared_ptr<Pending> spawn_on(boost::asio::any_io_executor home, Body body);

    struct Outcome {
        std::exception_ptr fault;
        Finish finish;
    };

    // Python side (lock held). Arms the job posted when the outcome arrives, unless it
    // is already there: then returns it and the job is dropped.
    std::optional<Outcome> take_or_arm(std::unique_ptr<PythonJob> job);
    // Takes the outcome if it has arrived.
    std::optional<Outcome> take();
    // Stops the native task at its current wait; its outcome, if any comes, is dropped.
    // The armed job is handed back so the caller drops it with the lock held.
    std::unique_ptr<PythonJob> abandon();
    // Run once by the first abandon(), on the thread that gives up (lock held): lets the
    // caller mark what the stopping task still holds as no longer anyone's.
    void set_on_abandon(std::move_only_function<void()> fn);

  private:
    void complete(std::exception_ptr fault, Finish finish);

    boost::asio::any_io_executor home_;
    boost::asio::cancellation_signal signal_;  // used on home_ only
    std::mutex mutex_;
    std::optional<Outcome> outcome_;
    bool abandoned_ = false;
    std::unique_ptr<PythonJob> on_done_;
    std::move_only_function<void()> on_abandon_;
};

}  // namespace tavix::bridge
