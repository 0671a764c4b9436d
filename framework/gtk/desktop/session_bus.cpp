#include "gtk/desktop/session_bus.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/paths.h"
#include "core/portal.h"
#include "core/startup_watch.h"
#include "gtk/desktop/portal.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";
constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
// A bus answers a new connection in milliseconds; one that takes longer
// than this is stuck, and the window matters more than what the bus offers.
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// No transport by that name: GIO and libdbus refuse it at once.
constexpr const char* kNoBus = "disabled:";

// The address given up on, for programs started for the user and for a
// restart: they get the environment as it was. The environment is the
// process's, and so is this.
std::optional<std::string>& given_up() {
    static std::optional<std::string> address;  // the starting thread's, then the loop's
    return address;
}

// Without spawning anything: the address from the environment, or the
// usual socket in the runtime folder.
std::string session_bus_address() {
    if (const char* address = std::getenv(kAddressVariable); address != nullptr && *address != '\0')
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

const std::optional<std::string>& session_bus_given_up() { return given_up(); }

void restore_session_bus_address() {
    const auto& address = given_up();
    if (!address) return;
    if (address->empty()) unsetenv(kAddressVariable);
    else setenv(kAddressVariable, address->c_str(), 1);
}

void SessionBus::connect_at_start(core::StartupWatch* watch) {
    if (link_ != Link::Idle || watch == nullptr) return;
    const std::string address = session_bus_address();
    if (address.empty()) return;  // told on first use
    link_ = Link::Opening;
    GCancellable* cancellable = g_cancellable_new();
    watch->arm(core::StartupWatch::Clock::now() + kAnswerLimit, [cancellable] { g_cancellable_cancel(cancellable); });
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    watch->disarm();
    const bool timed_out = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    if (bus != nullptr) {
        g_clear_error(&error);
        connected(bus);
        return;
    }
    const std::string why = portal::text_of(error);
    g_clear_error(&error);
    link_ = Link::Failed;
    failure_ = "cannot connect to the session bus: " + why;
    // A bus that refused or is not there fails every later call at once too.
    if (!timed_out) return;
    log(Level::Warn, kTarget,
        "the session bus (" + address + ") did not answer within " + std::to_string(kAnswerLimit.count()) +
            " s: going on without it (no notifications, desktop portals or accessibility in this run): " + why);
    failure_ = "the session bus did not answer";
    given_up() = std::getenv(kAddressVariable) != nullptr ? std::getenv(kAddressVariable) : std::string();
    // Other threads run by now (the web engine's allocator), but none of
    // them reads the environment.
    setenv(kAddressVariable, kNoBus, 1);
}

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
        failure_ = std::string("there is no session bus (") + kAddressVariable + " is not set)";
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
    self->connected(bus);
}

void SessionBus::connected(GDBusConnection* bus) {
    // Held for the life of the program: the portal ends its sessions with it.
    bus_ = bus;
    link_ = Link::Open;
    // Who owns the portal's name is known before the registration's answer
    // comes, even when that call starts the portal.
    g_bus_watch_name_on_connection(
        bus, core::kPortalBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer me) {
            static_cast<SessionBus*>(me)->portal_owner_ = owner;
        },
        [](GDBusConnection*, const gchar*, gpointer me) { static_cast<SessionBus*>(me)->portal_owner_.clear(); },
        this, nullptr);
    settle();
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
