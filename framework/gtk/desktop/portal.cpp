/*
 * Turns a portal call, whose real outcome arrives later as a signal, into a single Answer for the
 * caller. request() subscribes to the Response on the path it expects, starts the time limit and
 * then sends the call. The signal, a failed call and the time limit all end in finish(), where the
 * first to come wins and the others find the call finished. The subscription, the timer and the
 * pending reply hold their own CallPtr, so the shared state outlives request() itself.
 */
#include "gtk/desktop/portal.h"

#include <memory>
#include <utility>

#include "core/portal.h"
#include "gtk/desktop/session_bus.h"
#include "gtk/internal.h"

namespace kiln::gtk::portal {

namespace {

// These five errors mean that no one handles the call at all. Other failures, such as a time-out
// or a refusal, give false, so the caller can word the two cases differently.
bool nothing_answers(const GError* error) {
    if (error == nullptr) return false;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
        return true;
    return false;
}

// ---- one request ----

struct Call {
    SessionBus* owner = nullptr;
    GDBusConnection* bus = nullptr;
    std::string path;
    guint subscription = 0;
    TimerHandle timer;
    std::function<void(Answer)> on_done;
    bool finished = false;
};
using CallPtr = std::shared_ptr<Call>;

// The flag is set before on_done runs, so a late signal, reply or timer returns at once and
// on_done cannot run twice. Unsubscribing also breaks the cycle between the Call and the
// subscription that holds it.
void finish(const CallPtr& call, Answer answer) {
    if (call->finished) return;
    call->finished = true;
    if (call->subscription != 0) g_dbus_connection_signal_unsubscribe(call->bus, call->subscription);
    call->subscription = 0;
    call->timer.cancel();
    auto on_done = std::move(call->on_done);
    if (on_done) on_done(std::move(answer));
}

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    // A copy, not a reference: finish() ends the subscription, and its destroy notify deletes the
    // CallPtr behind data.
    const CallPtr call = *static_cast<CallPtr*>(data);
    if (!call->owner->from_portal(sender)) return;
    Answer answer;
    // g_variant_get needs the exact type, so the shape is checked first. On a mismatch answered
    // stays false and code keeps its default of 2.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        answer.error = "the desktop portal answered in an unknown form";
        finish(call, std::move(answer));
        return;
    }
    GVariant* results = nullptr;
    // "@a{sv}" hands out a full reference, which Variant adopts below, so nothing is released
    // here.
    g_variant_get(parameters, "(u@a{sv})", &answer.code, &results);
    answer.answered = true;
    answer.results = Variant(results);
    finish(call, std::move(answer));
}

// Replaces an earlier subscription, if there is one. The path is kept for on_reply to compare and
// for the time limit's Close.
void listen_on(const CallPtr& call, const std::string& path) {
    if (call->subscription != 0) g_dbus_connection_signal_unsubscribe(call->bus, call->subscription);
    call->path = path;
    call->subscription = g_dbus_connection_signal_subscribe(
        call->bus, core::kPortalBusName, core::kPortalRequest, "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, new CallPtr(call),
        [](gpointer data) { delete static_cast<CallPtr*>(data); });
}

// A successful reply carries just the request's path, so the call goes on waiting for its
// Response; a failed one ends it here.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallPtr> holder(static_cast<CallPtr*>(data));
    const CallPtr call = *holder;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        Answer answer;
        answer.error = text_of(error);
        answer.missing = nothing_answers(error);
        g_clear_error(&error);
        finish(call, std::move(answer));
        return;
    }
    // "&o" borrows from reply, which must therefore live until listen_on has copied the path. A
    // Response may have come before this reply; the finished check then prevents a subscription
    // that nothing would remove.
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // A portal older than handle_token picks its own path: listen there.
    if (!call->finished && path != nullptr && call->path != path) listen_on(call, path);
    g_variant_unref(reply);
}

}  // namespace

// Works on a copy because stripping edits the message in place:
// "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no owner" becomes "no owner".
std::string text_of(const GError* error) {
    if (error == nullptr) return "unknown error";
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = copy->message;
    g_error_free(copy);
    return text;
}

std::string Variant::lookup_string(const char* key) const {
    if (v_ == nullptr || !g_variant_is_of_type(v_, G_VARIANT_TYPE_VARDICT)) return {};
    // No type is demanded in the lookup, so both string kinds can be accepted below; an entry of
    // another type reads as empty, just like a missing one.
    GVariant* value = g_variant_lookup_value(v_, key, nullptr);
    if (value == nullptr) return {};
    std::string out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
}

std::string new_token(const char* prefix) {
    // One counter serves all prefixes: "kiln_session" and then "kiln" give kiln_session1 and
    // kiln2. It has no lock, so calls belong on one thread.
    static unsigned counter = 0;
    return std::string(prefix) + std::to_string(++counter);
}

void request(SessionBus& owner, const char* interface, const char* method,
             const std::function<GVariant*(const std::string& handle_token)>& make_arguments,
             std::chrono::milliseconds limit, std::function<void(Answer)> on_done) {
    check_loop_thread("portal request");
    auto call = std::make_shared<Call>();
    call->owner = &owner;
    call->bus = owner.connection();
    call->on_done = std::move(on_done);
    // Here on_done runs before request() returns, so callers must be ready for an immediate
    // answer.
    if (call->bus == nullptr) {
        Answer answer;
        answer.error = "the session bus is not ready";
        finish(call, std::move(answer));
        return;
    }
    const std::string token = new_token("kiln");
    const char* unique = g_dbus_connection_get_unique_name(call->bus);
    listen_on(call, core::portal_request_path(unique != nullptr ? unique : "", token));
    call->timer = start_timeout(limit, [call, limit] {
        if (call->finished) return;
        // The portal may still be showing a dialog: take it back.
        g_dbus_connection_call(call->bus, core::kPortalBusName, call->path.c_str(), core::kPortalRequest, "Close",
                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, SessionBus::kCallTimeoutMs,
                               nullptr, nullptr, nullptr);
        // Whole seconds, rounded down: five minutes reads as "300 s", 1500 ms as "1 s".
        Answer answer;
        answer.error = "the desktop portal did not answer within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
        finish(call, std::move(answer));
    });
    // make_arguments runs before request() returns, so it may capture the caller's locals by
    // reference. GDBus checks the reply against "(o)", which lets on_reply unpack it without a
    // check of its own.
    g_dbus_connection_call(call->bus, core::kPortalBusName, core::kPortalPath, interface, method,
                           make_arguments(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                           SessionBus::kCallTimeoutMs, nullptr, on_reply, new CallPtr(call));
}

}  // namespace kiln::gtk::portal
