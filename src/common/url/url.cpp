/*
 * Parses text into the parts of a Url with a state machine, and rebuilds the full text from those
 * parts. Parsing trims and filters the input, lets Parser::run fill the scheme, credentials, host,
 * port, path, query and fragment of a new Url, perhaps taking some from a base, and then calls
 * reserialize. Changes to an existing Url work on the same parts, by a Parser started in the path
 * state or directly. `href_` is derived from the parts, so any change to them must end in
 * reserialize.
 */
#include "common/url/url.hpp"

#include <cstdint>
#include <limits>

#include "common/url/encode.hpp"
#include "common/url/host.hpp"

namespace common::url {

std::string_view error_text(ParseError e) {
    switch (e) {
        case ParseError::EmptyHost: return "empty host";
        case ParseError::IdnaError: return "invalid international domain name";
        case ParseError::InvalidPort: return "invalid port number";
        case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
        case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
        case ParseError::InvalidDomainCharacter: return "invalid domain character";
        case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
        case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
        case ParseError::Overflow: return "URLs more than 4 GB are not supported";
    }
    // Reached only by a value outside the enumeration; with no default label a compiler can warn
    // when an enumerator has no case.
    return "invalid URL";
}

std::string_view error_name(ParseError e) {
    switch (e) {
        case ParseError::EmptyHost: return "EmptyHost";
        case ParseError::IdnaError: return "IdnaError";
        case ParseError::InvalidPort: return "InvalidPort";
        case ParseError::InvalidIpv4Address: return "InvalidIpv4Address";
        case ParseError::InvalidIpv6Address: return "InvalidIpv6Address";
        case ParseError::InvalidDomainCharacter: return "InvalidDomainCharacter";
        case ParseError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
        case ParseError::RelativeUrlWithCannotBeABaseBase: return "RelativeUrlWithCannotBeABaseBase";
        case ParseError::Overflow: return "Overflow";
    }
    return "Unknown";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {

// Expects lower case, which the Scheme state ensures. Special schemes need a host, apart from
// "file", treat "\" as "/" and have their hosts read as domains.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The escaped spellings count as dots too: the Path state leaves "%" as it is, so "%2e" reaches
// this test unchanged.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Takes "C|" as well as "C:"; the Path state rewrites the first to the second when it stores the
// segment.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter must be a whole segment: "C:/x" and "C:" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// 4 GiB: texts of this length or longer are refused.
constexpr std::size_t kMaxLength = std::size_t{1} << 32;

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string_view> Url::host() const {
    if (!has_host_) return std::nullopt;
    return std::string_view(host_);
}

std::string Url::path() const {
    if (opaque_path_) return opaque_;
    std::string out;
    // Every segment gets a "/" in front, so a last empty segment shows as a trailing slash: "a"
    // and "" give "/a/".
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

void Url::reserialize() {
    std::string out = scheme_;
    out.push_back(':');
    if (has_host_) {
        out += "//";
        // The "@" appears when either part is set. A password alone gives ":pw@".
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out.push_back(':');
                out += password_;
            }
            out.push_back('@');
        }
        out += host_;
        if (port_) {
            out.push_back(':');
            out += std::to_string(*port_);
        }
    }
    // Without a host, a path whose first segment is empty would begin with "//" and be read back
    // as an authority. The segments "" and "a" are therefore written as "/.//a".
    if (!has_host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += path();
    // A query that is present but empty still writes its "?", and the same holds for the fragment
    // and "#".
    if (query_) {
        out.push_back('?');
        out += *query_;
    }
    if (fragment_) {
        out.push_back('#');
        out += *fragment_;
    }
    href_ = std::move(out);
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// The basic URL parser of the URL Standard, over UTF-8 bytes. Every state
// compares only ASCII code points, so bytes serve for code points; non-ASCII
// bytes are always percent-encoded or handed to the host parser whole.
class Parser {
public:
    // The input is owned by the parser, while `url` and `base` are only referred to and must
    // outlive run(). A state override means that one part of an existing Url is being replaced.
    Parser(std::string input, Url& url, const Url* base, std::optional<State> state_override)
        : in_(std::move(input)), url_(url), base_(base), override_(state_override) {}

    // Returns nothing on success. It is meant for one call per Parser, since position, buffer and
    // flags are not reset; on an error `url_` may be half filled.
    std::optional<ParseError> run();

private:
    // The byte goes through unsigned char, so 0xFF gives 255 and cannot be taken for kEof.
    int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
    // Looks at the byte after the current one, not at the current one.
    bool remaining_starts_with(char ch) const { return at(p_ + 1) == static_cast<unsigned char>(ch); }
    std::string_view rest() const {
        return p_ < in_.size() ? std::string_view(in_).substr(p_) : std::string_view();
    }
    // Reads the scheme stored so far, so a state that takes its scheme from the base must copy it
    // before asking.
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path() {
        auto& path = url_.path_;
        // A drive letter is the root of a file path and is not removed: ".." after "/C:/" stays at
        // "/C:/".
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.has_host_ = base_->has_host_;
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }
    // Text and kind are set together with the flag; reserialize skips the host, credentials and
    // port when `has_host_` is false.
    void set_host(detail::ParsedHost host) {
        url_.has_host_ = true;
        url_.host_kind_ = host.kind;
        url_.host_ = std::move(host.text);
    }
    void set_empty_host() {
        url_.has_host_ = true;
        url_.host_kind_ = HostKind::Empty;
        url_.host_.clear();
    }

    static constexpr int kEof = -1;

    std::string in_;
    Url& url_;
    const Url* base_;
    std::optional<State> override_;
    std::size_t p_ = 0;
    // Bytes collected for the part being read. Each state expects it empty on entry, except Path
    // when FileHost hands over a drive letter.
    std::string buffer_;
    // These flags belong to one authority: whether an "@" was met, whether the position is between
    // "[" and "]", and whether the ":" before the password has passed.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::optional<ParseError> Parser::run() {
    State state = override_ ? *override_ : State::SchemeStart;
    // "Decrease pointer by 1" on the way into `next`: the code point is read
    // again there.
    auto reconsume = [&](State next) {
        state = next;
        --p_;
    };
    // "Set url's query to the empty string and state to query state"; the
    // same for the fragment.
    auto start_query = [&] {
        url_.query_ = std::string();
        state = State::Query;
    };
    auto start_fragment = [&] {
        url_.fragment_ = std::string();
        state = State::Fragment;
    };
    // '?' starts the query, '#' the fragment; false for any other code point.
    auto start_query_or_fragment = [&](int c) {
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else {
            return false;
        }
        return true;
    };
    // `p_` may step back one place before the start (std::size_t wraps and
    // the increment at the end of the loop brings it back to 0).
    for (;; ++p_) {
        const int c = at(p_);
        switch (state) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer_.push_back(to_lower(c));
                    state = State::Scheme;
                } else {
                    // An empty input comes this way too and reaches NoScheme at the end of the
                    // text, where it is a valid reference if the base has a normal path.
                    reconsume(State::NoScheme);
                }
                break;

            case State::Scheme:
                if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer_.push_back(to_lower(c));
                } else if (c == ':') {
                    url_.scheme_ = buffer_;
                    buffer_.clear();
                    if (url_.scheme_ == "file") {
                        // "file" is special as well, so it must be tested before the general
                        // special cases.
                        state = State::File;
                    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        // Steps over the "/" just seen, so PathOrAuthority looks at the byte after
                        // it.
                        ++p_;
                    } else {
                        url_.opaque_path_ = true;
                        url_.opaque_.clear();
                        state = State::OpaquePath;
                    }
                } else {
                    buffer_.clear();
                    state = State::NoScheme;
                    // What was read is no scheme, as in "foo/bar", so start over at the first
                    // byte; the loop's increment turns this into 0.
                    p_ = static_cast<std::size_t>(-1);
                }
                break;

            case State::NoScheme:
                if (base_ == nullptr) return ParseError::RelativeUrlWithoutBase;
                // An opaque path has no segments to resolve against, so only a fragment can be
                // added to such a base. An empty reference fails here too.
                if (base_->opaque_path_ && c != '#') return ParseError::RelativeUrlWithCannotBeABaseBase;
                if (base_->opaque_path_ && c == '#') {
                    url_.scheme_ = base_->scheme_;
                    url_.opaque_path_ = true;
                    url_.opaque_ = base_->opaque_;
                    url_.query_ = base_->query_;
                    start_fragment();
                } else if (base_->scheme_ != "file") {
                    reconsume(State::Relative);
                } else {
                    reconsume(State::File);
                }
                break;

            // Both take "//" at once; without it, the code point is read again
            // in the relative state, or past the slashes.
            case State::SpecialRelativeOrAuthority:
            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p_;
                } else {
                    reconsume(state == State::SpecialRelativeOrAuthority ? State::Relative
                                                                         : State::SpecialAuthorityIgnoreSlashes);
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    // The one "/" already passed begins the path, so "foo:/bar" gets the single
                    // segment "bar".
                    reconsume(State::Path);
                }
                break;

            case State::Relative:
                // Must come first, since special() below depends on it when the text had no scheme
                // of its own.
                url_.scheme_ = base_->scheme_;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (special() && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    // An empty reference, "?" and "#" keep the whole base path. "#" and the empty
                    // reference keep the base query too, and the base fragment is not copied in
                    // any case.
                    if (!start_query_or_fragment(c) && c != kEof) {
                        url_.query_.reset();
                        // Drops the last segment of the base: "g" on "/b/c" gives "/b/g".
                        shorten_path();
                        reconsume(State::Path);
                    }
                }
                break;

            case State::RelativeSlash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // A single slash replaces the path but keeps the credentials, host and port of
                    // the base.
                    copy_authority_from_base();
                    reconsume(State::Path);
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    reconsume(State::Authority);
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier "@" turned out to belong to the credentials. For "a@b@h" the
                    // buffer becomes "%40b" and the username "a%40b"; the Userinfo set leaves the
                    // "%" as it is.
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (unsigned char b : buffer_) {
                        // Only the first ":" separates. Later ones go into the password, where the
                        // Userinfo set writes them as "%3A".
                        if (b == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
                        char one[1] = {static_cast<char>(b)};
                        percent_encode_into(target, std::string_view(one, 1), EncodeSet::Userinfo);
                    }
                    buffer_.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen_ && buffer_.empty()) return ParseError::EmptyHost;
                    // Goes back to just before the first buffered byte, so the Host state reads
                    // the text after the last "@" again. This works because the buffer holds
                    // exactly the bytes read since then.
                    p_ -= buffer_.size() + 1;
                    buffer_.clear();
                    state = State::Host;
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                // Colons between brackets belong to an IPv6 address, so in "[::1]:80" only the
                // last one starts the port.
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return ParseError::EmptyHost;
                    auto host = detail::parse_host(buffer_, special());
                    if (!host) return host.error();
                    set_host(std::move(host).value());
                    buffer_.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    // The byte that ended the host is read again by PathStart, which must see the
                    // "/", "?" or "#".
                    --p_;
                    if (special() && buffer_.empty()) return ParseError::EmptyHost;
                    auto host = detail::parse_host(buffer_, special());
                    if (!host) return host.error();
                    set_host(std::move(host).value());
                    buffer_.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer_.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    // A colon without digits is accepted and leaves the port unset.
                    if (!buffer_.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after every digit, so a long number is refused before it can
                            // overflow.
                            if (port > 65535) return ParseError::InvalidPort;
                        }
                        auto def = default_port(url_.scheme_);
                        if (def && *def == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer_.clear();
                    }
                    reconsume(State::PathStart);
                } else {
                    return ParseError::InvalidPort;
                }
                break;

            case State::File:
                url_.scheme_ = "file";
                // Set before the branches, so a file URL has an empty host unless the base or the
                // FileHost state replaces it.
                set_empty_host();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    url_.has_host_ = base_->has_host_;
                    url_.host_kind_ = base_->host_kind_;
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (!start_query_or_fragment(c) && c != kEof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(rest())) {
                            shorten_path();
                        } else {
                            // A drive letter in the reference makes it absolute, so nothing of the
                            // base path is kept.
                            url_.path_.clear();
                        }
                        reconsume(State::Path);
                    }
                } else {
                    reconsume(State::Path);
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        url_.has_host_ = base_->has_host_;
                        url_.host_kind_ = base_->host_kind_;
                        url_.host_ = base_->host_;
                        if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
                            is_normalized_windows_drive_letter(base_->path_[0])) {
                            url_.path_.push_back(base_->path_[0]);
                        }
                    }
                    reconsume(State::Path);
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p_;
                    if (is_windows_drive_letter(buffer_)) {
                        state = State::Path;
                    } else if (buffer_.empty()) {
                        set_empty_host();
                        state = State::PathStart;
                    } else {
                        auto host = detail::parse_host(buffer_, true);
                        if (!host) return host.error();
                        // "localhost" means the same as no host name in a file URL, so both
                        // spellings serialize alike.
                        if (host->text == "localhost") {
                            set_empty_host();
                        } else {
                            set_host(std::move(host).value());
                        }
                        buffer_.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p_;
                } else if (!override_ && c == '?') {
                    // Under an override "?" and "#" do not end the path; they go on to the Path
                    // state, where the encode set escapes them.
                    start_query();
                } else if (!override_ && c == '#') {
                    start_fragment();
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p_;
                } else if (override_ && !url_.has_host_) {
                    // Without a host an empty path is stored as one empty segment, written "/".
                    url_.path_.emplace_back();
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special() && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
                    const bool slash = c == '/' || (special() && c == '\\');
                    if (is_double_dot(buffer_)) {
                        shorten_path();
                        // A last ".." leaves a directory, so an empty segment supplies the
                        // trailing slash: "/a/b/.." gives "/a/". Before a slash nothing is added,
                        // as the next segment follows anyway.
                        if (!slash) url_.path_.emplace_back();
                    } else if (is_single_dot(buffer_) && !slash) {
                        url_.path_.emplace_back();
                    } else if (!is_single_dot(buffer_)) {
                        if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
                            buffer_[1] = ':';
                        }
                        url_.path_.push_back(std::move(buffer_));
                    }
                    // Needed after the move as well, since a moved-from string has no specified
                    // content.
                    buffer_.clear();
                    if (c == '?') {
                        start_query();
                    }
                    if (c == '#') {
                        start_fragment();
                    }
                } else {
                    char one[1] = {static_cast<char>(c)};
                    // The buffer holds encoded text from here on. An existing "%" stays, so
                    // escapes in the input are not doubled.
                    percent_encode_into(buffer_, std::string_view(one, 1), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    start_query();
                } else if (c == '#') {
                    start_fragment();
                } else if (c == ' ') {
                    int next = at(p_ + 1);
                    // Only a space directly before "?" or "#" is escaped: "a:b c ?q" gives "a:b
                    // c%20?q".
                    url_.opaque_ += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != kEof) {
                    char one[1] = {static_cast<char>(c)};
                    percent_encode_into(url_.opaque_, std::string_view(one, 1), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if ((!override_ && c == '#') || c == kEof) {
                    // The query is collected first and encoded in one go. A special scheme also
                    // escapes "'", as "%27".
                    percent_encode_into(*url_.query_, buffer_,
                                        special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer_.clear();
                    if (c == '#') {
                        start_fragment();
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::Fragment:
                if (c != kEof) {
                    char one[1] = {static_cast<char>(c)};
                    percent_encode_into(*url_.fragment_, std::string_view(one, 1), EncodeSet::Fragment);
                }
                break;
        }
        // Stop once the pointer rests on the end of the input after a run.
        if (p_ != static_cast<std::size_t>(-1) && p_ >= in_.size()) break;
    }
    return std::nullopt;
}

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Removes these three anywhere in the text, even inside a scheme or an escape, before the parser
// sees it.
std::string remove_tab_newline(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char ch : input) {
        if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
    }
    return out;
}

}  // namespace

namespace detail {

ParseResult parse_with_limit(std::string_view input, const Url* base, std::size_t limit) {
    // The raw input is measured before trimming, and a length equal to the limit is already too
    // long.
    if (input.size() >= limit) return Err{ParseError::Overflow};
    while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
    Url url;
    Parser parser(remove_tab_newline(input), url, base, std::nullopt);
    if (auto err = parser.run()) return Err{*err};
    url.reserialize();
    // Measured again because escaping can triple a byte and a base can add text of its own.
    if (url.href_.size() >= limit) return Err{ParseError::Overflow};
    return url;
}

}  // namespace detail

ParseResult Url::parse(std::string_view input) { return detail::parse_with_limit(input, nullptr, kMaxLength); }

ParseResult Url::parse(std::string_view input, const Url& base) {
    return detail::parse_with_limit(input, &base, kMaxLength);
}

void Url::set_path(std::string_view text) {
    if (opaque_path_) return;
    // Works on a copy, so the early returns below leave this Url as it was. Query and fragment are
    // kept, since only the path is cleared.
    Url updated = *this;
    updated.path_.clear();
    // No base is needed: starting from PathStart with an override, no state that reads the base
    // can be reached.
    Parser parser(remove_tab_newline(text), updated, nullptr, State::PathStart);
    if (parser.run()) return;  // the path start state cannot fail
    updated.reserialize();
    if (updated.href_.size() >= kMaxLength) return;
    *this = std::move(updated);
}

void Url::append_query_pair(std::string_view key, std::string_view value) {
    if (!query_) {
        // A missing or empty query takes the pair without "&": "?" becomes "?k=v", while "?a=1"
        // becomes "?a=1&k=v".
        query_ = std::string();
    } else if (!query_->empty()) {
        query_->push_back('&');
    }
    // The form serializer escapes "&", "=" and "+", so the first "=" of the pair is the separator
    // written here.
    form_urlencode_into(*query_, key);
    query_->push_back('=');
    form_urlencode_into(*query_, value);
    reserialize();
}

ParseResult Url::join_path(std::string_view relative_path) const {
    if (opaque_path_) return Err{ParseError::RelativeUrlWithCannotBeABaseBase};
    if (relative_path.size() >= kMaxLength) return Err{ParseError::Overflow};
    Url out = *this;
    out.query_.reset();
    out.fragment_.reset();
    // The last segment gives way to the new ones: "/v1/" with "a/b" gives "/v1/a/b", but "/v1"
    // with "a" gives "/a". ensure_trailing_slash keeps that last segment from being lost.
    if (!out.path_.empty()) out.path_.pop_back();
    std::size_t start = 0;
    while (true) {
        std::size_t slash = relative_path.find('/', start);
        std::string segment;
        // Each piece is encoded without going through Parser, so a "?" or "#" in it becomes part
        // of the path and cannot begin a query or fragment.
        percent_encode_into(segment,
                            relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                        : slash - start),
                            EncodeSet::Path);
        out.path_.push_back(std::move(segment));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    out.reserialize();
    if (out.href_.size() >= kMaxLength) return Err{ParseError::Overflow};
    return out;
}

void ensure_trailing_slash(Url& url) {
    if (url.has_opaque_path()) return;
    std::string path = url.path();
    // The path is encoded already, and passing it through set_path again does not change its
    // escapes, because the Path set leaves "%" alone. An empty path becomes "/".
    if (path.empty() || path.back() != '/') url.set_path(path + "/");
}

}  // namespace common::url
