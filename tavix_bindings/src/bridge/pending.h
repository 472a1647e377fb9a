#pragma once
// The state a native task shares with the Python object waiting for it. The native
// side stores the outcome and posts the waiter's job; the Python side, holding the
// interpreter lock, arms the job, collects the outcome or gives up (cancellation).

#include "bridge/runtime.h"
#include "bridge/task.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavix::bridge {

class Pending : public std::enable_shared_from_this<Pending> {
  public:
    explicit Pending(boost::asio::io_context& io) : strand_(boost::asio::make_strand(io)) {}

    // Spawns the body on the shared runtime, cancellable through cancel().
    static std::shared_ptr<Pending> spawn(Body body);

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

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::cancellation_signal signal_;  // used on the strand only
    std::mutex mutex_;
    std::optional<Outcome> outcome_;
    bool abandoned_ = false;
    std::unique_ptr<PythonJob> on_done_;
    std::move_only_function<void()> on_abandon_;
};

}  // namespace tavix::bridge
