// Debug text of the transport's values: the shared debug writer, in its
// one-line and pretty multi-line forms.
#pragma once

#include "common/debug/writer.hpp"

#include <string>

namespace dezudad_http {

using DebugWriter = common::debug::Writer;

// `None`, or `Some("...")` with the text escaped.
inline void write_optional_str(DebugWriter& w, const std::string* text) {
    if (!text) {
        w.none();
        return;
    }
    w.begin_tuple("Some");
    w.str(*text);
    w.end_tuple();
}

}  // namespace dezudad_http
