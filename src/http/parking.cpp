// The parking rule: an https transfer waits for a connection of its origin
// being set up, to share it if it turns out to carry HTTP/2, and no call
// waits for another call's end (see docs/transport.md, rule 8). Everything
// here runs with the shard's lock held.
#include "http/pool_detail.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace dezudad_http {
namespace detail {

namespace {

// "host:port" of an https URL, the host lower-cased without a trailing dot
// and the port 443 when none is given: how curl tells one origin's
// connections from another's. A spelling curl takes as the same origin but
// this does not (an IDN host in Unicode and in Punycode, say) only costs the
// sharing: a transfer parked for a connection of another key finds none of
// its own key being set up, and goes without the wait.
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
// and what parked meanwhile is taken out and added again once there is
// nothing left to wait for (see settle_parked).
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
// chosen is done waiting (and tells what its origin speaks); one that has
// sent is done too; one with a socket of its own sets up a connection of its
// origin and waits for it. Then the rest, which have no connection at all
// (curl named no socket for them and they have not sent): curl parked them
// for a connection of their origin being set up. Each waits while a
// connection of its origin is still being set up here, however long that
// takes. It is added again without the wait once its origin is known to
// answer HTTP/1.1 (libcurl 8 would leave it parked), or once no connection
// of its origin is being set up any more: the one it waited for failed or
// closed before choosing (it goes on its own, or its call's retry loop
// runs), or chose HTTP/2 (without the wait curl multiplexes it on that
// connection all the same). Never merely for having waited: curl moves a
// parked transfer only on its own events, and the backstop's runs of it end
// here too, so a wake-up lost costs the backstop's delay. Outside curl's
// callbacks, under the shard's lock; costs nothing once no transfer waits.
void Shard::settle_parked() {
    std::vector<std::string_view> setting_up;
    size_t parked = 0;
    // Kept in order, those with no connection first.
    for (size_t i = 0; i < pipewaiting.size();) {
        auto it = active.find(pipewaiting[i]);
        Transfer* t = it == active.end() ? nullptr : it->second.get();
        curl_off_t sent = 0;
        if (t && t->pipewait && !t->done && !learn_wire(*t) &&
            curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0) {
            if (t->sockfd != CURL_SOCKET_BAD) {
                setting_up.push_back(t->origin);
            } else {
                std::swap(pipewaiting[i], pipewaiting[parked++]);
            }
            ++i;
        } else {
            pipewaiting[i] = pipewaiting.back();
            pipewaiting.pop_back();
        }
    }
    for (size_t i = 0; i < parked;) {
        std::shared_ptr<Transfer> t = active.find(pipewaiting[i])->second;
        auto w = wires.find(t->origin);
        bool serial = w != wires.end() && w->second == Wire::serial;
        if (!serial && std::find(setting_up.begin(), setting_up.end(), t->origin) != setting_up.end()) {
            ++i;
            continue;
        }
        pipewaiting[i] = pipewaiting[--parked];
        pipewaiting[parked] = pipewaiting.back();
        pipewaiting.pop_back();
        stop_pipewait(t);
    }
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
        t->done = true;
        t->result = CURLE_FAILED_INIT;
        fire(t->head_waiter);
        fire(t->body_waiter);
    }
}

}  // namespace detail
}  // namespace dezudad_http
