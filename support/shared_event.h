#pragma once
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvane {

// An event member that many objects usually set to the same handler (every connection of a server gets the
// server's): it refers to one shared handler instead of holding a copy of its own, and costs 16 bytes where a
// std::function costs 32. Set from a shared handler it shares it; set from anything else it makes its own. Called
// and tested like a std::function.
template <class Sig>
class TkfxSharedEvent;

template <class R, class... A>
class TkfxSharedEvent<R(A...)> {
 public:
  using Function = std::function<R(A...)>;
  using Shared = std::shared_ptr<const Function>;

  TkfxSharedEvent() = default;
  TkfxSharedEvent(std::nullptr_t) {}
  TkfxSharedEvent(Shared shared) : fn_(std::move(shared)) {}
  template <class F,
            class = std::enable_if_t<
                !std::is_same_v<std::decay_t<F>, TkfxSharedEvent> && !std::is_same_v<std::decay_t<F>, Shared> &&
                !std::is_same_v<std::decay_t<F>, std::nullptr_t> && std::is_constructible_v<Function, F&&>>>
  TkfxSharedEvent(F&& f) {
    Function fn(std::forward<F>(f));
    if (fn) fn_ = std::make_shared<const Function>(std::move(fn));
  }
  // A handler to share among many events.
  template <class F>
  static Shared MakeShared(F&& f) {
    return std::make_shared<const Function>(std::forward<F>(f));
  }

  explicit operator bool() const { return fn_ && *fn_; }
  R operator()(A... a) const {
    if (!fn_) throw std::bad_function_call();
    return (*fn_)(std::forward<A>(a)...);
  }

 private:
  Shared fn_;
};

}  // namespace corvane
