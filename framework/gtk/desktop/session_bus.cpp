#include "gtk/desktop/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "core/paths.h"
#include "core/portal.h"
#include "gtk/desktop/portal.h"
#include "gtk/internal.h"

namespace kiln::gtk {

namespace {

// Without spawning anything: the address from the environment, or the
// usual socket in the runtime folder.
std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return address;
    if (auto runtime = core::runtime_dir()) {
        const auto socket = *runtime / "bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            char* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

}  // namespace

void SessionBus::when_ready(std::function<void(Result<GDBusConnection*>)> on_ready) {
    check_loop_thread("session bus");
    if (ready()) {
        on_ready(bus_);
        return;
    }
    if (link_ == Link::Failed) {
        on_ready(make_error(failure_));
        return;
    }
    waiting_.push_back(std::move(on_ready));
    open_link();
}

void SessionBus::register_app_id() {
    check_loop_thread("session bus");
    if (std::exchange(registration_wanted_, true)) return;
    open_link();
    settle();
}

void SessionBus::open_gate() {
    gate_allowed_ = true;
    settle();
}

bool SessionBus::from_portal(const char* sender) const {
    return sender != nullptr && !portal_owner_.empty() && portal_owner_ == sender;
}

void SessionBus::open_link() {
    if (link_ != Link::Idle) return;
    link_ = Link::Opening;
    const std::string address = session_bus_address();
    if (address.empty()) {
        link_ = Link::Failed;
        failure_ = "there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
        settle();
        return;
    }
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, on_connected, this);
}

void SessionBus::on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SessionBus*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (bus == nullptr) {
        self->link_ = Link::Failed;
        self->failure_ = "cannot connect to the session bus: " + portal::text_of(error);
        g_clear_error(&error);
        self->settle();
        return;
    }
    // Held for the life of the program: the portal ends its sessions with it.
    self->bus_ = bus;
    self->link_ = Link::Open;
    // Who owns the portal's name is known before the registration's answer
    // comes, even when that call starts the portal.
    g_bus_watch_name_on_connection(
        bus, core::kPortalBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer me) {
            static_cast<SessionBus*>(me)->portal_owner_ = owner;
        },
        [](GDBusConnection*, const gchar*, gpointer me) { static_cast<SessionBus*>(me)->portal_owner_.clear(); },
        self, nullptr);
    self->settle();
}

void SessionBus::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SessionBus*>(data);
    GError* error = nullptr;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error); reply != nullptr)
        g_variant_unref(reply);
    // Whatever the registry said (none on this desktop, registered already,
    // too late, or a sandboxed program), portals still answer; they then go
    // by what they find out about the caller themselves.
    g_clear_error(&error);
    self->registering_ = false;
    self->settle();
}

void SessionBus::settle() {
    if (link_ == Link::Failed) {
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& on_ready : waiting) on_ready(make_error(failure_));
        return;
    }
    if (link_ != Link::Open || !gate_allowed_) return;
    if (registration_wanted_ && !registration_sent_) {
        registration_sent_ = true;
        registering_ = true;
        g_dbus_connection_call(bus_, core::kPortalBusName, core::kPortalPath, core::kPortalRegistry, "Register",
                               g_variant_new("(s@a{sv})", app_id_.c_str(),
                                             g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_registered, this);
        return;
    }
    if (registering_) return;
    gate_open_ = true;
    // One at a time: a caller may ask for the registration, which closes
    // the gate again for those after it.
    while (!waiting_.empty() && ready()) {
        auto on_ready = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
        on_ready(bus_);
    }
}

}  // namespace kiln::gtk
