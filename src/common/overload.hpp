// Builds one visitor out of several lambdas, for std::visit over variants.
#pragma once

namespace common {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace common
