// The awaitable future of `recv`: completed from the posting lane through the loop's
// call_soon_threadsafe, cancelled back into the native task.

#include "bridge/task.h"

#include "bridge/allow_threads.h"
#include "bridge/asyncio_api.h"
#include "bridge/fault.h"
#include "bridge/pending.h"
#include "bridge/runtime.h"

namespace tavix::bridge {
namespace {

using asyncio_api::names;

constexpr const char* kOutcomeCapsule = "tavix_bindings.outcome";
using HeldOutcome = std::optional<Pending::Outcome>;

void free_outcome(PyObject* capsule) {
    guarded_unraisable(
        [&] { delete static_cast<HeldOutcome*>(PyCapsule_GetPointer(capsule, kOutcomeCapsule)); });
}

// settle(future, outcome): on the future's own loop, the last check of its state. The
// outcome is converted only for a future still waiting; one given up meanwhile drops it
// unconverted, so that what it carries can go back to its owner (a `recv`'s event goes
// back to the handle). Either way the outcome is let go of here, before the waiter
// resumes.
PyObject* settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "settle() takes 2 arguments");
        return nullptr;
    }
    auto* held = static_cast<HeldOutcome*>(PyCapsule_GetPointer(args[1], kOutcomeCapsule));
    if (held == nullptr) return nullptr;
    HeldOutcome outcome;
    outcome.swap(*held);
    if (!outcome) Py_RETURN_NONE;
    int done = asyncio_api::is_done(args[0]);
    if (done != 0) return done < 0 ? nullptr : Py_NewRef(Py_None);
    py::Ref value;
    PyObject* method = names()->set_result;
    if (outcome->fault) {
        value = py::Ref::steal(fault_exception(outcome->fault, /*bridge=*/true));
        method = names()->set_exception;
    } else {
        value = py::Ref::steal(outcome->finish());
        if (!value) {
            value = py::Ref::steal(PyErr_GetRaisedException());
            method = names()->set_exception;
        }
    }
    outcome.reset();
    if (!value) return nullptr;
    py::Ref r = py::Ref::steal(PyObject_CallMethodOneArg(args[0], method, value.get()));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef g_settle_def = {"_tavix_settle",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settle)),
                            METH_FASTCALL, nullptr};

PyObject* callback(PyMethodDef* def) {
    // Built once under the interpreter lock, kept for the life of the process.
    return PyCFunction_New(def, nullptr);
}
PyObject* settle_fn() {
    static PyObject* fn = callback(&g_settle_def);
    return fn;
}

// --- the job the posting lane runs for a finished task ----------------------------------

class ResultJob final : public PythonJob {
  public:
    ResultJob(std::shared_ptr<Pending> pending, PyObject* loop, PyObject* future, py::Ref context)
        : pending_(std::move(pending)),
          loop_(py::Ref::borrow(loop)),
          future_(py::Ref::borrow(future)),
          context_(std::move(context)) {}

    void run() override {
        int done = asyncio_api::is_done(future_.get());
        if (done != 0) {  // given up meanwhile: the outcome goes with the pending task
            if (done < 0) PyErr_Print();
            return;
        }
        auto outcome = pending_->take();
        if (!outcome) return;
        // Converted on the loop, not here: the future may still be given up before then.
        auto* held = new HeldOutcome(std::move(outcome));
        py::Ref capsule = py::Ref::steal(PyCapsule_New(held, kOutcomeCapsule, free_outcome));
        if (!capsule) {
            delete held;
            PyErr_Print();
            return;
        }
        PyObject* args[] = {loop_.get(), settle_fn(), future_.get(), capsule.get(), context_.get()};
        py::Ref r = py::Ref::steal(PyObject_VectorcallMethod(names()->call_soon_threadsafe, args,
                                                             4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                             names()->context_kw));
        if (!r) PyErr_Print();
    }

  private:
    std::shared_ptr<Pending> pending_;
    py::Ref loop_, future_, context_;
};

// --- the future's done-callback --------------------------------------------------------

constexpr const char* kPendingCapsule = "tavix_bindings.pending";

void free_capsule(PyObject* capsule) {
    guarded_unraisable([&] {
        delete static_cast<std::shared_ptr<Pending>*>(
            PyCapsule_GetPointer(capsule, kPendingCapsule));
    });
}

// Runs on the loop once the future is done, whichever way; on cancellation the native
// task is stopped, so it lets go of what it holds (a queue lock, a share of a session).
PyObject* when_future_done(PyObject* capsule, PyObject* future) {
    auto* holder =
        static_cast<std::shared_ptr<Pending>*>(PyCapsule_GetPointer(capsule, kPendingCapsule));
    if (holder == nullptr) return nullptr;
    py::Ref cancelled = py::Ref::steal(PyObject_CallMethodNoArgs(future, names()->cancelled));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True && *holder) {
        std::unique_ptr<PythonJob> job = (*holder)->abandon();
        job.reset();
    }
    holder->reset();
    Py_RETURN_NONE;
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    return guarded<PyObject*>(nullptr, [&] { return when_future_done(capsule, future); });
}

PyMethodDef g_on_done_def = {"_tavix_on_done", on_future_done, METH_O, nullptr};

PyObject* settle_now(PyObject* future, Finish& finish) {
    py::Ref value = py::Ref::steal(finish());
    PyObject* method = names()->set_result;
    if (!value) {
        value = py::Ref::steal(PyErr_GetRaisedException());
        method = names()->set_exception;
    }
    py::Ref r = py::Ref::steal(PyObject_CallMethodOneArg(future, method, value.get()));
    if (!r) return nullptr;
    return Py_NewRef(future);
}

}  // namespace

PyObject* spawn_future(Start start, TryNow try_now, OnCancel on_cancel,
                       std::optional<boost::asio::any_io_executor> home) {
    const auto* api = names();
    if (api == nullptr) return nullptr;
    // Raises asyncio's own RuntimeError when the thread runs no loop.
    py::Ref loop = py::Ref::steal(PyObject_CallNoArgs(api->get_running_loop));
    if (!loop) return nullptr;
    py::Ref future = py::Ref::steal(PyObject_CallMethodNoArgs(loop.get(), api->create_future));
    if (!future) return nullptr;

    if (try_now) {
        std::optional<Finish> now = allow_threads([&] { return try_now(); });
        if (now) {
            run_posted_jobs_here();  // as a coroutine that finishes at once does
            return settle_now(future.get(), *now);
        }
    }

    py::Ref context = py::Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
    auto pending = home ? Pending::spawn_on(std::move(*home), start()) : Pending::spawn(start());
    if (on_cancel) pending->set_on_abandon(std::move(on_cancel));
    auto* holder = new std::shared_ptr<Pending>(pending);
    py::Ref capsule = py::Ref::steal(PyCapsule_New(holder, kPendingCapsule, free_capsule));
    if (!capsule) {
        delete holder;
        pending->abandon().reset();
        return nullptr;
    }
    py::Ref on_done = py::Ref::steal(PyCFunction_New(&g_on_done_def, capsule.get()));
    if (!on_done) {
        pending->abandon().reset();
        return nullptr;
    }
    py::Ref added = py::Ref::steal(
        PyObject_CallMethodOneArg(future.get(), api->add_done_callback, on_done.get()));
    if (!added) {
        pending->abandon().reset();
        return nullptr;
    }
    // Armed last: from here on the outcome, whenever it comes, is posted to the loop.
    auto job = std::make_unique<ResultJob>(pending, loop.get(), future.get(), std::move(context));
    if (auto outcome = pending->take_or_arm(std::move(job))) {
        // Already finished on the runtime: settle on this thread, no hand-off needed.
        if (outcome->fault) {
            py::Ref exc = py::Ref::steal(fault_exception(outcome->fault, /*bridge=*/true));
            if (!exc) return nullptr;
            py::Ref r = py::Ref::steal(
                PyObject_CallMethodOneArg(future.get(), api->set_exception, exc.get()));
            if (!r) return nullptr;
            return future.release();
        }
        return settle_now(future.get(), outcome->finish);
    }
    return future.release();
}

}  // namespace tavix::bridge
