/*
 * Defines the transport's errors: what curl or the system reported, the HTTP error that wraps such
 * a cause, and the outer error that sorts failures by kind. Each layer holds the one below it, and
 * questions such as is_connect are answered by walking down that chain to a curl error. Each error
 * has two texts, display for messages and debug for its structure, and DynError builds its string
 * helpers on those two virtual methods.
 */
#include "http/error.hpp"

#include "http/texts.hpp"

#include <curl/curl.h>

#include <cstring>

namespace dezudad_http {

std::string DynError::to_string() const {
    std::string s;
    display(s);
    return s;
}

std::string DynError::debug_string(bool pretty) const {
    std::string s;
    DebugWriter w(s, pretty);
    debug(w);
    return s;
}

// These are failures before the connection can carry the request: resolving a name, reaching the
// host or proxy, and setting up TLS, certificate checks included. A timeout is not among them,
// because curl gives it the same code at whatever stage it strikes; is_timeout answers for it.
bool CurlError::is_connect() const {
    switch (code_) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

bool CurlError::is_timeout() const { return code_ == CURLE_OPERATION_TIMEDOUT; }

// Sorts curl's code into the I/O failure it amounts to. A reply that never began
// (CURLE_GOT_NOTHING) and one cut short (CURLE_PARTIAL_FILE) both count as an unexpected end;
// codes without an I/O meaning here give None.
CurlError::IoKind CurlError::io_kind() const {
    switch (code_) {
        case CURLE_OPERATION_TIMEDOUT: return IoKind::TimedOut;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return IoKind::ConnectionReset;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return IoKind::UnexpectedEof;
        default: return IoKind::None;
    }
}

bool CurlError::is_protocol() const {
    return code_ == CURLE_HTTP2 || code_ == CURLE_HTTP2_STREAM || code_ == CURLE_WEIRD_SERVER_REPLY;
}

void CurlError::debug(DebugWriter& w) const {
    w.begin_struct("CurlError");
    w.field("code");
    w.int64((int64_t)(code_));
    w.field("message");
    w.str(message_);
    w.end_struct();
}

// On Linux, a what_ of "open" with code 2 gives: open: No such file or directory (os error 2).
void SystemError::display(std::string& out) const {
    out += what_;
    out += ": ";
    out += std::strerror(code_);
    out += " (os error ";
    out += std::to_string(code_);
    out += ')';
}

void SystemError::debug(DebugWriter& w) const {
    w.begin_struct("SystemError");
    w.field("what");
    w.str(what_);
    w.field("code");
    w.int64(code_);
    w.field("message");
    w.str(std::strerror(code_));
    w.end_struct();
}

HttpError HttpError::status_error(uint16_t status, std::string reason, std::string url) {
    HttpError e(HttpErrorKind::Status, std::move(url), nullptr);
    e.status_ = status;
    const char* standard = reason_phrase(status);
    // The server's reason is kept only when it differs from the standard phrase or the status has
    // none. Otherwise reason_ stays empty, which tells display to let append_status write the
    // status.
    if (!reason.empty() && (!standard || reason != standard)) e.reason_ = std::move(reason);
    return e;
}

// The message becomes the cause, not part of the display text, which says just "builder error" and
// the URL. To see the message, follow the cause or use the debug text.
HttpError HttpError::builder(std::string message, std::optional<std::string> url) {
    return HttpError(HttpErrorKind::Builder, std::move(url), std::make_shared<MessageError>(std::move(message)));
}

bool HttpError::is_connect() const {
    // The curl error may sit below other errors, so the whole chain is searched, not just the
    // direct cause. Without a cause, as in a status error, the loop does not run and the answer is
    // false.
    for (const DynError* e = cause_.get(); e; e = e->source()) {
        if (auto* c = dynamic_cast<const CurlError*>(e); c && c->is_connect()) return true;
    }
    return false;
}

bool HttpError::is_timeout() const {
    // The search is the same as in is_connect, but for curl's timeout code alone.
    for (const DynError* e = cause_.get(); e; e = e->source()) {
        if (auto* c = dynamic_cast<const CurlError*>(e); c && c->is_timeout()) return true;
    }
    return false;
}

void HttpError::display(std::string& out) const {
    switch (kind_) {
        case HttpErrorKind::Builder: out += "builder error"; break;
        case HttpErrorKind::Request: out += "error sending request"; break;
        case HttpErrorKind::Redirect: out += "error following redirect"; break;
        case HttpErrorKind::Status:
            // 404 reads as a client error and 503 as a server error.
            out += status_ >= 400 && status_ <= 499 ? "HTTP status client error (" : "HTTP status server error (";
            if (reason_.empty()) {
                append_status(out, status_);
            } else {
                // The server's own wording is shown here: 404 with the reason "No Such Page" ends
                // in (404 No Such Page).
                out += std::to_string(status_);
                out += ' ';
                out += reason_;
            }
            out += ')';
            break;
        case HttpErrorKind::Body: out += "request or response body error"; break;
        case HttpErrorKind::Decode: out += "error decoding response body"; break;
        case HttpErrorKind::Upgrade: out += "error upgrading connection"; break;
    }
    if (url_) {
        out += " for url (";
        out += *url_;
        out += ')';
    }
}

void HttpError::debug(DebugWriter& w) const {
    w.begin_struct("HttpError");
    w.field("kind");
    switch (kind_) {
        case HttpErrorKind::Builder: w.unit("Builder"); break;
        case HttpErrorKind::Request: w.unit("Request"); break;
        case HttpErrorKind::Redirect: w.unit("Redirect"); break;
        case HttpErrorKind::Status:
            w.begin_tuple("Status");
            w.int64((int64_t)(status_));
            w.end_tuple();
            break;
        case HttpErrorKind::Body: w.unit("Body"); break;
        case HttpErrorKind::Decode: w.unit("Decode"); break;
        case HttpErrorKind::Upgrade: w.unit("Upgrade"); break;
    }
    // An absent url or cause leaves its field out altogether; no None is written for it.
    if (url_) {
        w.field("url");
        w.str(*url_);
    }
    if (cause_) {
        w.field("source");
        cause_->debug(w);
    }
    w.end_struct();
}

namespace error {

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::HttpClientError: return "HttpClientError";
        case Kind::Generic: return "Generic";
        case Kind::NotFound: return "NotFound";
        case Kind::AlreadyExists: return "AlreadyExists";
        case Kind::Precondition: return "Precondition";
        case Kind::NotModified: return "NotModified";
        case Kind::PermissionDenied: return "PermissionDenied";
        case Kind::Unauthenticated: return "Unauthenticated";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "Generic";
}

const HttpError* Error::http_error() const {
    // The cast is unchecked, so whoever creates an error of kind HttpClientError must have it hold
    // an HttpError.
    return kind_ == Kind::HttpClientError ? static_cast<const HttpError*>(held_.get()) : nullptr;
}

void Error::display(std::string& out) const {
    switch (kind_) {
        case Kind::HttpClientError: out += "HTTP client error: "; break;
        case Kind::Generic: out += "Generic error: "; break;
        case Kind::NotFound: out += "Object not found: "; break;
        case Kind::AlreadyExists: out += "Object at location already exists: "; break;
        case Kind::Precondition: out += "Request precondition failure: "; break;
        case Kind::NotModified: out += "Object not modified: "; break;
        case Kind::PermissionDenied: out += "The operation lacked the necessary privileges to complete: "; break;
        case Kind::Unauthenticated: out += "The operation lacked valid authentication credentials: "; break;
    }
    // The held error's text follows the prefix directly, so one line names both the kind and the
    // reason: a NotFound holding a message "x" would read Object not found: x.
    if (held_) held_->display(out);
}

void Error::debug(DebugWriter& w) const {
    // This kind is written as a tuple around its error, the others as a struct named after the
    // kind with a source field.
    if (kind_ == Kind::HttpClientError) {
        w.begin_tuple("HttpClientError");
        held_->debug(w);
        w.end_tuple();
        return;
    }
    w.begin_struct(kind_name(kind_));
    w.field("source");
    held_->debug(w);
    w.end_struct();
}

}  // namespace error

}  // namespace dezudad_http
