// Fennick: the OCPP 1.6J websocket transport. One process, one thread, one
// link; libwebsockets does the wire, FennickCore the OCPP side.
#include <libwebsockets.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "clock.h"
#include "exchange.h"
#include "fennick_app.h"
#include "fennick_core.h"
#include "instance_lock.h"
#include "link_url.h"
#include "messages.h"
#include "ocpp_time.h"
#include "paths.h"

namespace {

using namespace ocppj;

constexpr std::size_t kMaxMessage = 64 * 1024;  // fragments are joined up to this size
constexpr std::int64_t kAttemptMs = 60000;       // a connection attempt that hangs is replaced
constexpr std::int64_t kRetryMs = 1000;          // pause after a lost or refused link
constexpr lws_usec_t kTickUs = 100 * LWS_US_PER_MS;

// Joins libwebsockets to the core: the core calls it as its LinkPort, and the callback and Tick()
// keep their connection state here. No locks are needed for these fields, since the callback, the
// timer and the core all run on the one thread inside lws_service().
struct Glue final : LinkPort {
    fennick::FennickApp* app = nullptr;
    Exchange* x = nullptr;
    FennickCore* core = nullptr;
    lws_context* ctx = nullptr;
    lws* wsi = nullptr;
    bool established = false;
    std::int64_t attemptMs = 0;
    std::int64_t nextAttemptMs = 0;
    std::int32_t pingInterval = 0;
    // Tick() sets this and main() acts on it after lws_service() returns, because the context must
    // not be destroyed from a callback that it is itself running.
    bool rebuild = false;
    bool pingWanted = false;
    std::deque<std::string> out;
    std::string in;
    std::string inHead;  // the start of a message too long to keep, for its id
    bool inTooLong = false;
    ServerAddress addr;
    std::string auth;  // Base64 of user:password, empty = no header
    std::string caPath;
    lws_retry_bo_t retry{};
    lws_sorted_usec_list_t sul{};

    // True means queued, not sent. libwebsockets wants writes made from the writable callback, so
    // the text waits in `out` until that comes, and is discarded if the link is lost first.
    bool Send(const std::string& text) override {
        if (wsi == nullptr || !established) return false;
        out.push_back(text);
        lws_callback_on_writable(wsi);
        return true;
    }
    bool Ping() override {
        if (wsi == nullptr || !established) return false;
        pingWanted = true;
        lws_callback_on_writable(wsi);
        return true;
    }
    void Drop() override {
        // The close happens later from the event loop, so the core may call this in the middle of
        // a receive callback without the connection vanishing under it. `wsi` stays set until the
        // closing callback runs Lost().
        if (wsi != nullptr) lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    }
    void Lost() {
        // Cleared first: one ending connection can raise both CLOSED and WSI_DESTROY, and the
        // second no longer matches `g.wsi`, so the core hears of the loss once. Queued texts go
        // too, so nothing from the old link is written on the next.
        wsi = nullptr;
        nextAttemptMs = platform::GetClock().MonotonicMs() + kRetryMs;
        established = false;
        pingWanted = false;
        out.clear();
        in.clear();
        core->OnClosed();
    }
};

Glue g;

void Log(const std::string& text) { RecordFennickLog(*g.app, text); }

int Callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        // The error text is bounded by its given length, or by 256 characters when that length is
        // 0, and may be missing altogether.
        Log(std::string("[Info][Fennick]OCPP16Callback:LWS_CALLBACK_CLIENT_CONNECTION_ERROR=") +
            (in ? std::string(static_cast<const char*>(in), strnlen(static_cast<const char*>(in), len ? len : 256))
                : "(null)"));
        if (wsi == g.wsi) g.Lost();
        break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        if (wsi != g.wsi) break;
        g.established = true;
        g.core->OnConnected();
        break;
    case LWS_CALLBACK_CLIENT_CLOSED:
        Log("[Info][Fennick]OCPP16Callback:LWS_CALLBACK_CLOSED");
        if (wsi == g.wsi) g.Lost();
        break;
    case LWS_CALLBACK_WSI_DESTROY:
        // Catches a connection that ends without either of the two reasons above; after them
        // `g.wsi` is already null and nothing happens.
        if (wsi == g.wsi) g.Lost();
        break;
    case LWS_CALLBACK_CLIENT_RECEIVE: {
        if (wsi != g.wsi) break;
        // A new message starts clean, whatever state a message cut off by a lost link left behind.
        if (lws_is_first_fragment(wsi)) {
            g.in.clear();
            g.inTooLong = false;
        }
        if (!g.inTooLong) {
            if (g.in.size() + len > kMaxMessage) {
                g.inTooLong = true;
                // The piece is joined before the head is cut, so the head is filled even when the
                // first piece alone is over the limit. With 60000 bytes held and 10000 arriving,
                // 70000 exceeds 65536: the first 128 bytes are kept and later pieces are skipped
                // until the message ends.
                g.in.append(static_cast<const char*>(in), len);
                g.inHead = g.in.substr(0, 128);
                g.in.clear();
            } else {
                g.in.append(static_cast<const char*>(in), len);
            }
        }
        // Both tests are needed: a single frame can arrive over several callbacks, and a message
        // can span several frames. Only the last byte of the last frame completes it.
        if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
            if (g.inTooLong)
                g.core->OnTooLong(g.inHead);
            else
                g.core->OnText(g.in);
            g.in.clear();
            g.inTooLong = false;
        }
        break;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
        if (wsi == g.wsi) g.core->OnPong();
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
        if (wsi != g.wsi) break;
        // One write is made per writable callback, so each branch asks for another callback while
        // texts remain. The ping goes ahead of queued texts, since the core is timing its pong.
        if (g.pingWanted) {
            g.pingWanted = false;
            unsigned char ping[LWS_PRE + 4] = {};
            std::memcpy(ping + LWS_PRE, "test", 4);
            if (lws_write(wsi, ping + LWS_PRE, 4, LWS_WRITE_PING) < 4) return -1;
            if (!g.out.empty()) lws_callback_on_writable(wsi);
            break;
        }
        if (g.out.empty()) break;
        std::string text = std::move(g.out.front());
        g.out.pop_front();
        // lws_write() puts the frame header in the LWS_PRE bytes ahead of the payload, so the
        // buffer must own that room.
        std::string buf(LWS_PRE + text.size(), '\0');
        std::memcpy(buf.data() + LWS_PRE, text.data(), text.size());
        int n = lws_write(wsi, reinterpret_cast<unsigned char*>(buf.data()) + LWS_PRE, text.size(), LWS_WRITE_TEXT);
        // Returning -1 closes the connection. The text has already left the queue and is not
        // written again from here.
        if (n < static_cast<int>(text.size())) return -1;
        if (!g.out.empty()) lws_callback_on_writable(wsi);
        break;
    }
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
        if (g.auth.empty()) break;
        // `in` points to the write position inside the handshake buffer. The header call moves
        // that position forward and fails if the header would run past `end`.
        auto** p = static_cast<unsigned char**>(in);
        unsigned char* end = *p + len;
        std::string value = "Basic " + g.auth;
        if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                         reinterpret_cast<const unsigned char*>(value.c_str()),
                                         static_cast<int>(value.size()), p, end)) {
            Log("[Error][Fennick]OCPP16Callback:HTTPBasicAuthAppendError");
            return -1;
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

// The name must match the one Connect() asks for. 10240 is the receive buffer size, so longer
// messages arrive in pieces and are joined in the callback. The empty entry ends the table.
const lws_protocols kProtocols[] = {
    {"ocpp1.6", Callback, 0, 10240, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Starts one attempt and returns before the link is up; ESTABLISHED or an error callback reports
// the outcome.
void Connect() {
    lws_client_connect_info ci{};
    ci.context = g.ctx;
    ci.address = g.addr.host.c_str();
    ci.port = g.addr.port;
    ci.path = g.addr.path.c_str();
    ci.host = g.addr.hostHeader.c_str();
    ci.origin = g.addr.hostHeader.c_str();
    ci.protocol = "ocpp1.6";
    ci.ietf_version_or_minus_one = -1;
    ci.ssl_connection = g.app->tlsEnabled ? LCCSCF_USE_SSL : 0;  // the chain and the host name are verified
    if (g.pingInterval > 0) ci.retry_and_idle_policy = &g.retry;
    // libwebsockets stores the handle here early in the attempt, so callbacks that come before
    // this function returns can already be matched against `g.wsi`.
    ci.pwsi = &g.wsi;
    g.attemptMs = platform::GetClock().MonotonicMs();
    g.established = false;
    if (lws_client_connect_via_info(&ci) == nullptr) g.wsi = nullptr;
}

// The timer fires once per scheduling, so each pass sets up the next. A pass that wants a rebuild
// returns without doing so, leaving no timer pending in the context about to be destroyed;
// CreateContext() starts the chain again.
void Tick(lws_sorted_usec_list_t*) {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    if (g.core->Wanted()) {
        if (g.wsi == nullptr) {
            if (now >= g.nextAttemptMs) Connect();
        } else if (!g.established && now - g.attemptMs > kAttemptMs - 1) {
            Log("[Info][Fennick] OCPP16Callback() Timeout and Init");
            lws_set_timeout(g.wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
        }
    } else if (g.wsi != nullptr) {
        g.Drop();
    }
    g.core->Tick();
    std::int32_t ping = g.app->configValues.WebSocketPingInterval;
    if (ping != g.pingInterval) g.rebuild = true;  // the context carries the ping policy
    std::int32_t hold = std::atomic_ref<std::int32_t>(g.app->ocppLinkHold).load(std::memory_order_acquire);
    if (hold == 1) g.rebuild = true;
    if (g.rebuild) {
        // Makes lws_service() return, so that main() gets to see `rebuild`.
        lws_cancel_service(g.ctx);
        return;
    }
    lws_sul_schedule(g.ctx, 0, &g.sul, Tick, kTickUs);
}

bool CreateContext() {
    g.pingInterval = g.app->configValues.WebSocketPingInterval;
    g.retry = lws_retry_bo_t{};
    if (g.pingInterval > 0) {
        // The hangup comes 20 s after the ping: an interval of 300 gives 300 and 320. The cap of
        // 65000 keeps the sum, 65020, within 16 bits.
        g.retry.secs_since_valid_ping = static_cast<std::uint16_t>(g.pingInterval > 65000 ? 65000 : g.pingInterval);
        g.retry.secs_since_valid_hangup = static_cast<std::uint16_t>(g.retry.secs_since_valid_ping + 20);
    }
    lws_context_creation_info info{};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.gid = -1;
    info.uid = -1;
    // One connection to the central system: the tables of descriptors are
    // sized for a few, not for the process's whole descriptor limit.
    info.fd_limit_per_thread = 16;
    if (g.app->tlsEnabled) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.client_ssl_ca_filepath = g.caPath.c_str();
    }
    g.ctx = lws_create_context(&info);
    if (g.ctx == nullptr) {
        Log("[Info][Fennick] lws_create_context NG");
        return false;
    }
    lws_sul_schedule(g.ctx, 0, &g.sul, Tick, 1);
    return true;
}

void DestroyContext() {
    if (g.ctx == nullptr) return;
    lws_context_destroy(g.ctx);  // closes the link; its callbacks run the loss steps
    g.ctx = nullptr;
    // Runs the loss steps by hand if the callbacks left link state behind, so no stale handle
    // reaches the next context.
    if (g.wsi != nullptr || g.established) g.Lost();
}

}  // namespace

int main() {
    lws_set_log_level(0, nullptr);
    std::string error;
    fennick::FennickApp* app = fennick::AttachFennickApp(true, &error);
    if (app == nullptr) {
        std::fprintf(stderr, "[Info][Fennick] FennickApp Share memory error (%s)\n", error.c_str());
        return 0;
    }
    g.app = app;
    // Taken before the exchange segment is attached, and so before core.Start() zeroes it: a
    // second process must not wipe the data of the running one.
    if (!platform::HoldInstanceLock("Fennick", &error)) {
        Log("[Info][Fennick] already running: " + error);
        return 0;
    }
    Exchange* x = AttachExchange(&error);
    if (x == nullptr) {
        Log("[Info][Fennick] Fennick Share memory error");
        return 0;
    }
    g.x = x;
    const std::string url = FieldText(app->centralSystemUrl);
    if (!ParseServerURL(url, app->tlsEnabled != 0, LinkIdentity(*app), g.addr, &error)) {
        Log("[Info][Fennick]ParseServerURL:Wrong Server URL=" + url + " (" + error + ")");
        Log("[Info][Fennick] Server URL parsing error");
        return 0;
    }
    Log("Server pu8IpAddr:" + g.addr.host + " pu8Path:" + g.addr.path + " pu8Host:" + g.addr.hostHeader +
        " pu8Origin:" + g.addr.hostHeader + " u16SrcPort:" + std::to_string(g.addr.port));
    if (app->configValues.HTTPBasicAuthEnable)
        g.auth = BasicAuthValue(g.addr.identity, FieldText(app->configValues.AuthorizationKey));
    g.caPath = platform::SystemPath(FieldText(app->caCertPath));

    FennickCore core(*app, *x, g);
    // Set before the context exists, because the callbacks and Tick() use `g.core` without
    // checking it.
    g.core = &core;
    core.Start();
    if (!CreateContext()) return 0;
    for (;;) {
        if (g.ctx == nullptr) {
            // While the hold is 1 there is no context and thus no link; the flag is looked at once
            // a second. A context that cannot be created is also tried again after a second,
            // whereas a failure at start-up ends the process.
            while (std::atomic_ref<std::int32_t>(app->ocppLinkHold).load(std::memory_order_acquire) == 1)
                platform::GetClock().SleepMs(1000);
            if (!CreateContext()) {
                platform::GetClock().SleepMs(1000);
                continue;
            }
        }
        lws_service(g.ctx, 0);
        if (g.rebuild) {
            g.rebuild = false;
            DestroyContext();
        }
    }
}
