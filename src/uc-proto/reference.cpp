/*
 * Sorts a reference text into a volume, a table or a storage URL. UCReference::parse takes the
 * `vol+dbfs:` prefix off by hand, sends other texts through the URL parser and then branches on
 * the scheme. Both catalog forms share split_pieces and parse_securable_segments, which return a
 * bare reason that parse wraps with the whole input. Names are percent-decoded and must be UTF-8,
 * while the path inside a volume stays as written.
 */
#include "uc-proto/reference.hpp"

#include <optional>

#include "common/url/encode.hpp"

namespace uc_proto {
namespace {

using common::url::Err;
using Outcome = common::url::Result<UCReference::Value, std::string>;

// Opening of the message only; the input and the closing backtick are appended where it is used.
constexpr std::string_view kVolumeWrapper = "invalid vol+dbfs URL `";

// Drops empty pieces, so "/Volumes//main/" gives "Volumes" and "main". The pieces are views into
// `path`, whose text must outlive them.
std::vector<std::string_view> split_pieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // After a trailing slash, start equals path.size(); that last round finds no slash, adds
    // nothing and breaks.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) pieces.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// Folds only A to Z, independent of locale; bytes of non-ASCII characters pass unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Runs after the split, so an encoded slash stays inside its name: "a%2Fb" becomes the name "a/b".
// Decoding can produce arbitrary bytes, hence the check: "%FF" fails with "invalid utf-8 sequence
// of 1 bytes from index 0".
common::url::Result<std::string, std::string> decode_piece(std::string_view piece) {
    std::string decoded = common::url::percent_decode(piece);
    if (auto fault = utf8_error_text(decoded)) {
        return Err{"invalid percent-encoding in `" + std::string(piece) + "`: " + *fault};
    }
    return decoded;
}

Outcome parse_securable_segments(const std::vector<std::string_view>& pieces) {
    if (pieces.empty()) return Err{std::string("empty path; expected `/Volumes/...` or `/Tables/...`")};
    // The kind is compared without percent-decoding, so an encoded letter in it makes the kind
    // unknown.
    const std::string kind = ascii_lower(pieces[0]);
    if (kind == "volumes" || kind == "tables") {
        const bool volume = kind == "volumes";
        // The count includes the kind: four pieces are the kind and three names. A volume may have
        // more, which form its path; a table may not.
        if (volume && pieces.size() < 4) {
            return Err{std::string("`uc:///Volumes/<catalog>/<schema>/<volume>[/<path>]` requires all three names")};
        }
        if (!volume && pieces.size() != 4) {
            return Err{std::string("`uc:///Tables/<catalog>/<schema>/<table>` requires exactly three name segments")};
        }
        std::string names[3];
        for (int i = 0; i < 3; ++i) {
            auto d = decode_piece(pieces[1 + i]);
            if (!d) return Err{std::move(d).error()};
            names[i] = std::move(d).value();
        }
        if (!volume) return UCReference::Value(UCReference::Table{names[0], names[1], names[2]});
        std::string path;
        // Joins the raw pieces, so "/Volumes/c/s/v/a//b%20c/" gives the path "a/b%20c". With
        // exactly four pieces the loop does not run and the path is empty.
        for (std::size_t i = 4; i < pieces.size(); ++i) {
            if (i > 4) path.push_back('/');
            path += pieces[i];
        }
        return UCReference::Value(UCReference::Volume{names[0], names[1], names[2], std::move(path)});
    }
    return Err{"unknown securable kind `" + std::string(pieces[0]) +
               "`; expected `Volumes` or `Tables` (case-insensitive)"};
}

// An exact comparison, so the scheme must arrive in lower case.
bool is_storage_scheme(std::string_view s) {
    static constexpr std::string_view kSchemes[] = {"s3",    "s3a", "gs",  "gcs", "abfs", "abfss", "az",
                                                    "azure", "adl", "r2",  "file", "http", "https"};
    for (auto k : kSchemes) {
        if (s == k) return true;
    }
    return false;
}

error::Error invalid(std::string message) { return error::Error::invalid_argument(std::move(message)); }

}  // namespace

// Checks one sequence at a time. The index i stays on the lead byte until the whole sequence has
// passed, so both messages count just the valid bytes before the fault.
std::optional<std::string> utf8_error_text(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto invalid_of = [&](std::size_t len) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    while (i < n) {
        const unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // Width 0 covers bytes that cannot start a sequence: stray continuation bytes, C0 and C1,
        // which would only give overlong forms, and F5 upwards, beyond U+10FFFF.
        std::size_t width = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                            : (b0 >= 0xF0 && b0 <= 0xF4)                                ? 4
                                                                                        : 0;
        if (width == 0) return invalid_of(1);
        // Only the second byte has a narrower range after certain leads: E0 and F0 rule out
        // overlong forms, ED rules out surrogates, and F4 rules out values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
        // At a bad byte, k is the number of bytes accepted so far: E2 82 41 reports 2 bytes. If
        // the text ends after E2 82, the sequence is incomplete instead.
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return incomplete();
            const unsigned char b = byte(i + k);
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) return invalid_of(k);
        }
        i += width;
    }
    return std::nullopt;
}

std::string_view UCReference::kind() const {
    // The case numbers follow the order of UCReference::Value; reordering the variant would change
    // the names returned.
    switch (value_.index()) {
        case 0: return "volume";
        case 1: return "table";
        default: return "path";
    }
}

// The keys are views of string literals and outlive the reference; the values are copies.
std::vector<std::pair<std::string_view, std::string>> UCReference::payload() const {
    if (const auto* v = std::get_if<Volume>(&value_)) {
        return {{"catalog", v->catalog}, {"schema", v->schema}, {"volume", v->volume}, {"path", v->path}};
    }
    if (const auto* t = std::get_if<Table>(&value_)) {
        return {{"catalog", t->catalog}, {"schema", t->schema}, {"table", t->table}};
    }
    return {{"url", std::get<Url>(value_).url.href()}};
}

common::url::Result<UCReference, error::Error> UCReference::parse(std::string_view text) {
    const std::string input(text);
    constexpr std::string_view kVolPrefix = "vol+dbfs:";
    // Matched on the raw text in exact case; "VOL+DBFS:/..." goes on to the URL parser.
    if (text.size() >= kVolPrefix.size() && text.substr(0, kVolPrefix.size()) == kVolPrefix) {
        auto outcome = parse_securable_segments(split_pieces(text.substr(kVolPrefix.size())));
        std::string fault;
        if (!outcome) {
            fault = std::move(outcome).error();
        } else if (std::holds_alternative<Table>(outcome.value())) {
            // The shared segment parser accepts tables too, but this prefix is for volumes only,
            // so a well-formed table is refused here.
            fault = "expected `vol+dbfs:/Volumes/<catalog>/<schema>/<volume>[/<path>]`";
        } else {
            return UCReference(std::move(outcome).value());
        }
        return Err{invalid(std::string(kVolumeWrapper) + input + "`: " + fault)};
    }

    auto parsed = common::url::Url::parse(text);
    if (!parsed) {
        return Err{invalid("could not parse `" + input + "`: " + std::string(common::url::error_text(parsed.error())))};
    }
    common::url::Url url = std::move(parsed).value();
    const std::string scheme = url.scheme();
    // Storage URLs leave before the checks below, so they may carry a host and their path is not
    // examined.
    if (is_storage_scheme(scheme)) return UCReference(Url{std::move(url)});
    if (scheme != "uc") {
        return Err{invalid("unsupported URL scheme `" + scheme +
                           "` (expected `uc`, `vol+dbfs`, or a cloud scheme like `s3`/`gs`/`abfss`)")};
    }

    auto wrap = [&](const std::string& fault) {
        return Err{invalid("invalid uc URL `" + input + "`: " + fault)};
    };
    if (auto host = url.host(); host && !host->empty()) {
        return wrap("`uc` URLs must use an empty authority (e.g. `uc:///Volumes/...`), got host `" +
                    std::string(*host) + "`");
    }
    const std::string path = url.path();
    // Refuses forms such as "uc:Volumes/c/s/v", whose path has no leading slash; split_pieces
    // alone would not notice the difference.
    if (path.empty() || path[0] != '/') return wrap("expected an absolute path, got `" + path + "`");
    auto outcome = parse_securable_segments(split_pieces(path));
    if (!outcome) return wrap(outcome.error());
    return UCReference(std::move(outcome).value());
}

}  // namespace uc_proto
