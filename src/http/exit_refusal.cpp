// The exit's refusal (docs/transport.md, rule 6): whether a shard may still
// call curl, and the step that ends its transfers once OpenSSL's exit
// clean-up has begun (the callers woken with the refusal).
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/testing.hpp"

namespace dezudad_http {
namespace detail {

bool Shard::usable() const { return mu.usable() && !ended_for_exit; }

void Shard::end_all_for_exit() {
    // OpenSSL's exit clean-up has begun: no curl call will ever end these
    // transfers, so they end here, each caller woken with the refusal (the
    // handles stay on the multi handle: removing them is a curl call).
    ended_for_exit = true;
    auto ending = std::move(active);
    active.clear();
    for (auto& [easy, t] : ending) {
        t->ended_for_exit = true;
        t->refused_what = kExitRefusal;
        t->refused = kExitRefusalCode;
        t->finish(CURLE_ABORTED_BY_CALLBACK);
    }
}

}  // namespace detail

}  // namespace dezudad_http
