#pragma once
// The program's one connection to the session bus, which every desktop
// service of the backend uses (notifications, the portals, the file manager,
// the launcher entry), and the one gate its calls pass.
//
// The connection is the program's own, not GIO's shared one: what the
// toolkit or the web view already asked of the desktop portal on that one
// would make the application id's registration too late, since the portal
// takes org.freedesktop.host.portal.Registry.Register only before any other
// call from the same connection. It is opened before the toolkit starts,
// within a time-out (connect_at_start), or else asynchronously on first use,
// from the address in the environment or the usual socket in the runtime
// folder (nothing is spawned to find one); without a bus every user is told
// why, and goes on without it.
//
// The gate opens once the application's set-up step has run: a service that
// needs the registration asks for it during set-up, and the registration is
// then the connection's first call. Until the gate is open (and, when a
// registration was asked for, it has been answered) nobody gets the
// connection. Event loop only; lives as long as the program.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kiln/result.h"

namespace kiln::core {
class StartupWatch;
}

namespace kiln::gtk {

class SessionBus {
public:
    // The bus's usual limit for the answer to a call; every call made on
    // this connection uses it.
    static constexpr int kCallTimeoutMs = 25'000;

    explicit SessionBus(std::string app_id) : app_id_(std::move(app_id)) {}
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Before the toolkit starts, which asks for the bus synchronously and
    // without a limit (the accessibility bridge, every new web view): the
    // connection is opened here within a time-out (the watch ends the wait).
    // A bus that does not answer in time is left out for the rest of the run,
    // for this process: every later call of anyone's fails at once.
    void connect_at_start(core::StartupWatch* watch);

    // on_ready gets the connection once it is open and the gate has opened,
    // or why there is none; at once when that is known already.
    void when_ready(std::function<void(Result<GDBusConnection*>)> on_ready);

    // The application id is registered with the portal's host registry as
    // the connection's first call. Asked during set-up; asked later, it goes
    // out before the calls that wait from then on, and the portal may answer
    // that it came too late (portals answer either way).
    void register_app_id();

    // The set-up step has run: the gate may open.
    void open_gate();

    // The connection once the gate has opened; null before and without one.
    GDBusConnection* connection() const { return ready() ? bus_ : nullptr; }

    // The signal came from the program that owns the portal's name now.
    // Signals sent to this connection alone reach it from any peer on the
    // bus; only the portal's may count.
    bool from_portal(const char* sender) const;

private:
    enum class Link { Idle, Opening, Open, Failed };

    bool ready() const { return link_ == Link::Open && gate_open_ && !registering_; }
    void open_link();
    void connected(GDBusConnection* bus);
    void settle();
    static void on_connected(GObject*, GAsyncResult* result, gpointer self);
    static void on_registered(GObject* source, GAsyncResult* result, gpointer self);

    std::string app_id_;
    Link link_ = Link::Idle;
    GDBusConnection* bus_ = nullptr;
    std::string failure_;
    std::string portal_owner_;  // the portal's unique name while it runs
    bool gate_allowed_ = false;  // the set-up step has run
    bool gate_open_ = false;
    bool registration_wanted_ = false;
    bool registration_sent_ = false;
    bool registering_ = false;  // sent, not yet answered
    std::vector<std::function<void(Result<GDBusConnection*>)>> waiting_;
};

}  // namespace kiln::gtk
