#pragma once
// Strands that asio::any_io_executor holds in place. An any_io_executor keeps a target
// of up to three pointers inside itself and moves a larger one to the heap:
// asio::strand<asio::any_io_executor> (64 bytes) is larger, so every any_io_executor
// made from one (a co_spawn, a timer or socket built on it, and the work guard that each
// pending wait on it holds for as long as it waits) is an allocation of its own. A
// strand of an io_context's executor (24 bytes, 24 also with work tracked) fits: a
// connection whose coroutines all wait on such a strand holds no executor memory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace networking::util {

namespace asio = boost::asio;

// A new strand on `ex`, as asio::make_strand(ex) makes, wrapped: of the io_context's
// own executor type when `ex` is an io_context's executor, so that the result is held
// in place; on `ex` itself (nested in it) for any other executor.
inline asio::any_io_executor make_strand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>())
        return asio::make_strand(*io);
    return asio::make_strand(ex);
}

// The io_context executor beneath `ex` when `ex` is one or a strand of one, else `ex`:
// where a strand goes that needs no ordering with `ex`.
inline asio::any_io_executor io_executor_of(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
        return io_executor_of(s->get_inner_executor());
    return ex;
}

// Whether `ex` is a strand (of one of the two kinds above).
inline bool is_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
           ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// `ex` itself when it is a strand already, else a new one on it: work that must not run
// at once with what runs on `ex` then shares its strand instead of nesting a second one
// inside it (which serialises the same, at the cost of a strand and, for a nested
// strand, of an allocation per executor made from it).
inline asio::any_io_executor strand_of(const asio::any_io_executor& ex) {
    return is_strand(ex) ? ex : make_strand(ex);
}

}  // namespace networking::util
