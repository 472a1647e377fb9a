#pragma once
// A callable that may own move-only state (a payload, a completion handler): what
// std::move_only_function is, for the standard libraries we build with that lack it.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace networking::util {

template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
  public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    UniqueFunction(F&& f) : held_(std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(std::nullptr_t) noexcept {
        held_.reset();
        return *this;
    }

    R operator()(Args... args) { return held_->call(std::forward<Args>(args)...); }
    explicit operator bool() const noexcept { return static_cast<bool>(held_); }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Held final : Base {
        template <typename G>
        explicit Held(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Base> held_;
};

}  // namespace networking::util
