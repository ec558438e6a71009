// The parking rule: an https transfer waits for a connection of its origin
// being set up, to share it if it turns out to carry HTTP/2, and no call
// waits for another call's end (see docs/transport.md, rule 8). Everything
// here runs with the shard's lock held.
#include "http/pool_detail.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace dezudad_http {
namespace detail {

namespace {

// How long a transfer stays parked once no connection of its origin is
// being set up in its shard, for curl to move it (see settle_parked).
constexpr std::chrono::milliseconds kParkedMost{1000};

// "host:port" of an https URL, the host lower-cased without a trailing dot
// and the port 443 when none is given: how curl tells one origin's
// connections from another's. A spelling curl takes as the same origin but
// this does not (an IDN host in Unicode and in Punycode, say) only keeps a
// transfer parked up to kParkedMost: it finds no connection of its own key
// being set up.
std::string origin_key(std::string_view url) {
    size_t at = url.find("://");
    url.remove_prefix(at == std::string_view::npos ? 0 : at + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (size_t user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
    std::string_view host = url;
    std::string_view port;
    size_t colon = url.rfind(':');
    size_t bracket = url.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.empty()) port = "443";
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string key;
    key.reserve(host.size() + 1 + port.size());
    for (char c : host) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    key += ':';
    key.append(port);
    return key;
}

}  // namespace

// curl (PIPEWAIT) parks a transfer that finds a connection of its origin
// still being set up, until that connection is known to multiplex. libcurl
// 8 wakes the parked transfers when such a connection turns out to carry
// HTTP/2, but when it turns out HTTP/1.1 only when some other transfer of the
// multi handle starts a connection or ends: a call whose reply waits for
// another parked call's request would wait for good. So a request waits for
// a connection only while its origin is not known to answer HTTP/1.1 here,
// and what parked meanwhile for a connection that turns out HTTP/1.1 is
// taken out and added again without the wait (see settle_parked).
void Shard::choose_pipewait(Transfer& t) {
    t.origin = origin_key(t.url);
    auto w = wires.find(t.origin);
    bool wait = w == wires.end() || w->second == Wire::multiplexed;
    if (t.slot->pipewait != wait && curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, wait ? 1L : 0L) == CURLE_OK) {
        t.slot->pipewait = wait;
    }
    t.pipewait = t.slot->pipewait;
    if (t.pipewait) pipewaiting.push_back(t.easy);
}

// What the transfer's connection speaks, once its TLS session has chosen
// (ALPN "h2": HTTP/2; any other choice, or a handshake done without one:
// HTTP/1.1), recorded for its origin; false while it has no connection or
// the session has not chosen yet.
bool Shard::learn_wire(Transfer& t) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return false;
    if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return false;
    auto* ssl = static_cast<SSL*>(info->internals);
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &len);
    if (len == 0 && !SSL_is_init_finished(ssl)) return false;
    wires[t.origin] = len == 2 && std::memcmp(alpn, "h2", 2) == 0 ? Wire::multiplexed : Wire::serial;
    return true;
}

// After each run of curl (the one that ends a connection's handshake, or its
// failure, among them), for the transfers added to wait for a connection.
// First what their connections say: one on a connection whose session has
// chosen is done (and tells what its origin speaks), and so is one that has
// sent; one with a socket of its own sets up a connection of its origin.
// Then those with no connection at all (curl named no socket for them and
// they have not sent), which curl parked for a connection of their origin
// being set up. One whose origin is known to answer HTTP/1.1 is added again
// without the wait at once (libcurl 8 would leave it parked). Any other
// waits while a connection of its origin is being set up here, however long
// that takes. Once none is (the one it waited for chose HTTP/2, or failed or
// closed before choosing), curl moves it itself, as it does when a
// connection of the multi handle starts or a transfer ends, still with the
// wait (so that calls beyond what one HTTP/2 connection carries wait for
// the next connection rather than each making its own); one that is still
// parked kParkedMost after that (a wake-up lost, or a connection of its
// origin this shard does not know by that name) is added again without the
// wait. The backstop's runs of a parked transfer end here too. Outside
// curl's callbacks, under the shard's lock; costs nothing once no transfer
// waits.
void Shard::settle_parked() {
    auto now = std::chrono::steady_clock::now();
    // The origins with a connection being set up (views of the setting-up
    // transfers' own keys, which the loop below leaves in place).
    std::vector<std::string_view> setting_up;
    // The parked transfers are moved to the front.
    size_t parked = 0;
    for (size_t i = 0; i < pipewaiting.size();) {
        auto it = active.find(pipewaiting[i]);
        Transfer* t = it == active.end() ? nullptr : it->second.get();
        curl_off_t sent = 0;
        if (t && !t->done && !learn_wire(*t) &&
            curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0) {
            // One added again without the wait stays until it has a
            // connection: what it sets up is waited for by those parked on it.
            if (t->sockfd != CURL_SOCKET_BAD) {
                setting_up.push_back(t->origin);
            } else if (t->pipewait) {
                std::swap(pipewaiting[i], pipewaiting[parked++]);
            }
            ++i;
        } else {
            pipewaiting[i] = pipewaiting.back();
            pipewaiting.pop_back();
        }
    }
    std::vector<std::shared_ptr<Transfer>> going;
    for (size_t i = 0; i < parked; ++i) {
        const std::shared_ptr<Transfer>& t = active.find(pipewaiting[i])->second;
        auto w = wires.find(t->origin);
        bool serial = w != wires.end() && w->second == Wire::serial;
        if (!serial) {
            if (std::find(setting_up.begin(), setting_up.end(), t->origin) != setting_up.end()) {
                t->parked_since = {};
                continue;
            }
            if (t->parked_since == std::chrono::steady_clock::time_point{}) t->parked_since = now;
            if (now - t->parked_since < kParkedMost) continue;
        }
        going.push_back(t);
    }
    for (auto& t : going) stop_pipewait(t);
}

// Takes a transfer that has no connection and has sent nothing out of the
// multi handle and adds it again without the wait: curl sets it up as if it
// had just been added, with a connection of its own (or a pooled one).
void Shard::stop_pipewait(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi, t->easy);
    if (curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 0L) == CURLE_OK) t->slot->pipewait = false;
    t->pipewait = false;
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        active.erase(t->easy);
        t->finish(CURLE_FAILED_INIT);
    }
}

}  // namespace detail
}  // namespace dezudad_http
