// Feeds arbitrary text to the URL parser (alone and against bases of each
// kind), the path setter and the encoders. A crash, a sanitizer report or a
// serialization that does not parse back to itself is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url/encode.hpp"
#include "common/url/url.hpp"

namespace {

using common::url::Url;

// The serialization of a parsed URL parses, without a base, to the same URL.
void check_round_trip(const Url& url) {
    auto again = Url::parse(url.href());
    if (!again || again->href() != url.href()) std::abort();
}

const Url& base(int i) {
    static const Url bases[] = {
        *Url::parse("http://user:pw@example.com:8080/a/b/c?q=1#f"),
        *Url::parse("file:///C:/dir/file"),
        *Url::parse("sc://host/p/q"),
        *Url::parse("sc:/p/q"),
        *Url::parse("mailto:x@example.com"),
    };
    return bases[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = Url::parse(input)) {
        check_round_trip(*url);
        Url copy = *url;
        common::url::ensure_trailing_slash(copy);
        check_round_trip(copy);
    }
    for (int i = 0; i < 5; ++i) {
        if (auto url = Url::parse(input, base(i))) check_round_trip(*url);
    }

    Url with_path = base(0);
    with_path.set_path(input);
    check_round_trip(with_path);
    Url non_special = base(2);
    non_special.set_path(input);
    check_round_trip(non_special);

    std::string segment = common::url::encode_path_segment(input);
    auto joined = base(0).join_path("tables/" + segment);
    // One encoded segment stays one segment below the base path.
    if (!joined || joined->path_segments().size() != 4) std::abort();

    Url with_query = base(0);
    with_query.append_query_pair(input, input);
    check_round_trip(with_query);
    return 0;
}
