// A visitor made of several lambdas, one per alternative of a variant.
#pragma once

namespace kit::dns::internal {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace kit::dns::internal
