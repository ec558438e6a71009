/*
 * Turns the host part of a URL into its kind and its serialized text. Bracketed input goes to the
 * IPv6 parser, a host of a non-special scheme is checked and percent-encoded, and the rest is
 * percent-decoded, made ASCII by domain_to_ascii and read as IPv4 if its last label looks numeric.
 * The address parsers give numbers that the serializers write back in one fixed form, so different
 * spellings of an address end as the same text. The state kept between calls is the ICU handle,
 * opened on first use.
 */
#include "common/url/host.hpp"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/url/encode.hpp"

namespace common::url::detail {
namespace {

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Has no failure value: the caller must have checked the byte with is_ascii_hex, as any other byte
// falls through to the upper-case formula.
int hex_value(unsigned char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// "%" counts here because the host has been percent-decoded once already: "a%2525" arrives as
// "a%25" and is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

Result<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    // `piece_index` is the next piece to fill. `compress` is the index just after the zero piece
    // that "::" stands for, or -1 while no "::" was seen.
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Gives -1 past the end, which no byte can equal, so looking ahead needs no separate bounds
    // check.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    const auto fail = Err{ParseError::InvalidIpv6Address};

    if (at(p) == ':') {
        // A colon at the start is valid only as the first half of "::".
        if (at(p + 1) != ':') return fail;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        // Keeps the writes to `address` below in bounds; a ninth piece ends here.
        if (piece_index == 8) return fail;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros on each side open.
            if (compress != -1) return fail;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits, so a fifth is met by the checks below and fails as an
        // unexpected character.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 0x10 + hex_value(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail;
            // The digits were read as hexadecimal but begin a dotted IPv4 part, so step back and
            // read them again as decimal.
            p -= length;
            // The dotted part fills two pieces, so at most six may come before it.
            if (piece_index > 6) return fail;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return fail;
                while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A further digit after a leading zero is refused: "0" is fine, "01" is
                        // not.
                        return fail;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return fail;
                    ++p;
                }
                // Two decimal numbers share a piece: 192 then 168 gives 192 * 256 + 168, which is
                // 0xC0A8.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return fail;
            // Leaves the outer loop: the inner one ran to the end of the input, so a dotted part
            // is always the last.
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something, so "1:" fails while "1::" is taken by
            // the "::" branch on the next turn.
            if (at(p) == -1) return fail;
        } else if (at(p) != -1) {
            return fail;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end. For "1::2" the 2 sits at index 2,
        // `compress` is 2 and `piece_index` 3, so one swap exchanges indexes 7 and 2 and leaves
        // zeros between.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" all eight pieces must be written out.
        return fail;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // A piece before the run has already written its own colon, so one more completes
            // "::"; at index 0 there is none yet and both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t v = a[i];
        // Four hexadecimal digits hold any 16-bit piece. They are produced lowest first and
        // written out backwards; the do loop makes a zero piece give "0".
        char buf[4];
        int len = 0;
        do {
            buf[len++] = kHex[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (len > 0) out.push_back(buf[--len]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- IPv4 ----

// The IPv4 number parser: absent on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        // The "0x" test must come before the plain leading zero, which would otherwise read the
        // number as octal and fail on the "x".
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Only a prefix was there, so "0x" counts as zero.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    bool big = false;
    for (unsigned char c : input) {
        int digit;
        if (radix == 16) {
            if (!is_ascii_hex(c)) return std::nullopt;
            digit = hex_value(c);
        } else if (radix == 10) {
            if (!is_ascii_digit(c)) return std::nullopt;
            digit = c - '0';
        } else {
            if (c < '0' || c > '7') return std::nullopt;
            digit = c - '0';
        }
        // Once the value is large it is no longer multiplied, so a long run of digits cannot
        // overflow; the remaining characters are still checked.
        if (!big) {
            value = value * radix + digit;
            if (value > (std::uint64_t{1} << 40)) big = true;  // far beyond any valid part
        }
    }
    // The cap of 2^40 is above the largest limit parse_ipv4 applies, 2^32, so a capped number is
    // refused there.
    return big ? (std::uint64_t{1} << 40) : value;
}

// Decides whether a domain must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." is
// judged by its "4".
bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (unsigned char c : last) all_digits = all_digits && is_ascii_digit(c);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
    const auto fail = Err{ParseError::InvalidIpv4Address};
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail;
        numbers.push_back(*n);
    }
    // Every number but the last stands for a single byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail;
    }
    std::size_t count = numbers.size();
    // The last number fills all bytes the others leave: with one part it may reach 2^32 - 1, with
    // three 65535, with four 255.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return fail;
    std::uint64_t ipv4 = numbers.back();
    // "1.2.3" gives 3 + (1 << 24) + (2 << 16), which is 1.2.0.3.
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((a >> (8 * i)) & 0xFF);
        if (i != 0) out.push_back('.');
    }
    return out;
}

// ---- domains ----

// UTF-8 decode without BOM, replacing every invalid sequence by U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::int32_t n = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        std::int32_t start = i;
        // U8_NEXT moves `i` past the sequence and sets `c` negative when it is ill-formed, so
        // start to `i` is the range to copy or replace.
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

// Opened once, on the first call, and shared for the rest of the process. A failed opening is kept
// as null as well, and domain_to_ascii then reports IdnaError for every non-ASCII name.
const UIDNA* uts46() {
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return idna;
}


}  // namespace

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

}  // namespace common::url::detail

namespace common::url {

Result<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    // One non-ASCII byte anywhere sends the whole domain through ICU, its ASCII labels included.
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string result;
    if (ascii) {
        // ASCII input is only lower-cased: labels that look like Punycode are
        // not validated.
        result.assign(domain);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    } else {
        const UIDNA* idna = detail::uts46();
        if (idna == nullptr) return Err{ParseError::IdnaError};
        if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return Err{ParseError::IdnaError};
        std::string out(domain.size() * 4 + 64, '\0');
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second call has room. Status and
            // info are reset first, because ICU functions do nothing when entered with a failure
            // status.
            out.assign(static_cast<std::size_t>(len) + 1, '\0');
            status = U_ZERO_ERROR;
            info = UIDNA_INFO_INITIALIZER;
            len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
        }
        if (U_FAILURE(status)) return Err{ParseError::IdnaError};
        // The URL Standard checks neither hyphens nor DNS lengths.
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // Clears the ignored bits; any other error ICU reported still refuses the name.
        if ((info.errors & ~kIgnored) != 0) return Err{ParseError::IdnaError};
        // Cuts off the unused rest of the buffer, whose zero bytes would otherwise be refused as
        // forbidden characters below.
        out.resize(static_cast<std::size_t>(len));
        result = std::move(out);
    }
    // Checked on the result and not on the input, since mapping can remove every character of a
    // name.
    if (result.empty()) return Err{ParseError::EmptyHost};
    // Runs after the mapping, so a forbidden character that mapping produced is caught too.
    for (unsigned char c : result) {
        if (detail::is_forbidden_domain_code_point(c)) return Err{ParseError::InvalidDomainCharacter};
    }
    return result;
}

}  // namespace common::url

namespace common::url::detail {

// The order of the tests matters: brackets are looked at first for every scheme, because "[", "]"
// and ":" are forbidden in both other routes.
Result<ParsedHost, ParseError> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input[0] == '[') {
        // The closing bracket must be the last byte; a lone "[" fails the same test.
        if (input.back() != ']' || input.size() < 2) return Err{ParseError::InvalidIpv6Address};
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return Err{a.error()};
        return ParsedHost{HostKind::Ipv6, serialize_ipv6(*a)};
    }
    if (!special) {
        for (unsigned char c : input) {
            if (is_forbidden_host_code_point(c)) return Err{ParseError::InvalidDomainCharacter};
        }
        if (input.empty()) return ParsedHost{HostKind::Empty, ""};
        // "%" is neither forbidden nor escaped on this route, so existing escapes stay as written,
        // and no IPv4 reading is tried.
        return ParsedHost{HostKind::Opaque, percent_encode(input, EncodeSet::C0Control)};
    }
    // Decoding comes before the ASCII conversion, so an escaped name and the same name written
    // directly give one host.
    std::string domain = utf8_decode_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return Err{ascii.error()};
    // Once the last label counts as a number there is no way back to a domain: a failed IPv4 parse
    // is the result.
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return Err{v4.error()};
        return ParsedHost{HostKind::Ipv4, serialize_ipv4(*v4)};
    }
    return ParsedHost{HostKind::Domain, std::move(ascii).value()};
}

}  // namespace common::url::detail
