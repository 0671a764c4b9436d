// The session bus before the toolkit starts: a bus that takes the connection
// but never answers would otherwise hold start-up for good. GTK asks for it
// synchronously, with no limit: the accessibility bridge in gtk_init (through
// libdbus, for the accessibility bus's address) and every new web view (GIO,
// for the file transfer portal behind drag and drop). Neither call can be
// given a time-out, so the bus is asked once here, with one, and a bus that
// does not answer in time is taken away from this process for the rest of
// the run: every later call fails at once instead of waiting.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/paths.h"
#include "core/startup_watch.h"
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
// restart: they get the environment as it was.
std::optional<std::string>& given_up() {
    static std::optional<std::string> address;  // the starting thread's, then the loop's
    return address;
}

// Where GIO would connect without starting anything: the variable, or the
// usual socket in the runtime folder. Empty when it would have to start a
// bus of its own; that road is left to GIO.
std::string address_to_try() {
    if (const char* address = std::getenv(kAddressVariable); address != nullptr && *address != '\0') return address;
    if (auto runtime = core::runtime_dir()) {
        const auto socket = *runtime / "bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket.string();
    }
    return {};
}
}  // namespace

void bound_session_bus(core::StartupWatch* watch) {
    const std::string address = address_to_try();
    if (address.empty() || watch == nullptr) return;
    GCancellable* cancellable = g_cancellable_new();
    watch->arm(core::StartupWatch::Clock::now() + kAnswerLimit, [cancellable] { g_cancellable_cancel(cancellable); });
    GError* error = nullptr;
    // The shared connection: held for the life of the program, so everything
    // that asks for the bus later gets this one at once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    watch->disarm();
    const bool timed_out = g_cancellable_is_cancelled(cancellable);
    g_object_unref(cancellable);
    if (bus != nullptr) {
        g_clear_error(&error);
        return;
    }
    const std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    // A bus that refused or is not there fails every later call at once too.
    if (!timed_out) return;
    log(Level::Warn, kTarget,
        "the session bus (" + address + ") did not answer within " + std::to_string(kAnswerLimit.count()) +
            " s: going on without it (no notifications, desktop portals or accessibility in this run): " + why);
    given_up() = std::getenv(kAddressVariable) != nullptr ? std::getenv(kAddressVariable) : std::string();
    // Other threads run by now (the web engine's allocator), but none of
    // them reads the environment.
    setenv(kAddressVariable, kNoBus, 1);
}

const std::optional<std::string>& session_bus_given_up() { return given_up(); }

void restore_session_bus_address() {
    const auto& address = given_up();
    if (!address) return;
    if (address->empty()) unsetenv(kAddressVariable);
    else setenv(kAddressVariable, address->c_str(), 1);
}

}  // namespace kiln::gtk
