// FunctionRef: a non-owning reference to a callable, for a parameter that is
// only called while the function it is passed to runs. Unlike std::function
// it never allocates, however much the lambda captures: the daemon hands a
// handler to its frame reader for every read. The callable must outlive the
// FunctionRef: a temporary passed as an argument does, but one made from a
// lambda written in its declaration dangles at once. Takes callable objects
// (lambdas, functors), not plain function names. Copying is cheap.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace quorvel {

template <typename Signature>
class FunctionRef;

template <typename Result, typename... Args>
class FunctionRef<Result(Args...)> {
 public:
  // Implicit, as it stands in for the callable it is made from.
  template <typename Callable, typename = std::enable_if_t<
                                   !std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
                                   std::is_invocable_r_v<Result, Callable&, Args...>>>
  FunctionRef(Callable&& callable)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> Result {
          return (*static_cast<std::remove_reference_t<Callable>*>(object))(
              std::forward<Args>(args)...);
        }) {}

  Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  Result (*call_)(void*, Args...);
};

}  // namespace quorvel
