// System-wide shortcuts where programs cannot grab keys (Wayland): the
// desktop's GlobalShortcuts portal. Each registration opens a portal session
// and binds one shortcut in it; the desktop may ask the user to confirm or
// change the key, and reports presses and releases as signals.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/accelerator.h"
#include "core/portal.h"
#include "gtk/desktop/desktop.h"
#include "gtk/desktop/portal.h"
#include "gtk/desktop/session_bus.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {

constexpr std::string_view kTarget = "kiln";
constexpr const char* kInterface = core::kPortalGlobalShortcuts;
// Limits the wait for the CreateSession Response; BindShortcuts has its own, longer limit.
constexpr auto kSessionLimit = std::chrono::seconds(25);
// The desktop may show the user a dialog first.
constexpr auto kBindLimit = std::chrono::minutes(5);

// A registration passes through register_shortcut, create_session, bind and bound, each step
// started by the answer to the one before. Its Binding sits in bindings_ from the first step;
// fail() takes it out again, and done() reports the outcome either way. Once bound, on_signal and
// on_key find it by session path and shortcut id. The callbacks hold a plain this pointer, so the
// service must outlive the requests and subscriptions it starts.
class PortalShortcuts final : public GlobalShortcutService {
public:
    PortalShortcuts(AppImpl& app, ShortcutHandler handler) : app_(app), handler_(std::move(handler)) {}

    // The service lives as long as the application; the portal ends its
    // sessions when the connection closes with the process.
    ~PortalShortcuts() override = default;

    // on_done may be empty. It runs before this returns when the accelerator does not parse, the
    // keys are taken or the bus is already known to have failed; otherwise it waits for the
    // portal.
    void register_shortcut(const std::string& accelerator, std::function<void(Status)> on_done) override {
        check_loop_thread("GlobalShortcutService::register_shortcut");
        auto parsed = core::parse_accelerator(accelerator);
        if (!parsed) {
            if (on_done) on_done(parsed.error());
            return;
        }
        // Duplicates are judged by the name built from the parsed keys, not by the text the caller
        // passed.
        const std::string name = core::describe(*parsed);
        // Registrations still waiting for the portal count too. A failed one has left the list, so
        // its keys can be tried again.
        for (const auto& b : bindings_) {
            if (b->name == name) {
                if (on_done) on_done(make_error(name + " is already registered"));
                return;
            }
        }
        // Shared, because the callbacks of the coming steps need the binding after this function
        // returns, and still need it once fail() has dropped it from the list.
        auto binding = std::make_shared<Binding>();
        binding->text = accelerator;
        binding->name = name;
        binding->id = name;  // stable across runs, so the desktop remembers the user's choice
        binding->trigger = core::portal_trigger(*parsed);
        binding->on_done = std::move(on_done);
        // Entered before anything is asked of the portal, so a second registration of the same
        // keys is refused while this one is pending.
        bindings_.push_back(binding);

        // The portal knows the shortcut by the application's id.
        SessionBus& bus = app_.session_bus();
        // Must come before when_ready: asking for the registration holds the gate shut until the
        // registry has answered. The other way round, an open gate would let CreateSession go out
        // ahead of Register. From the second shortcut on, this call does nothing.
        bus.register_app_id();
        bus.when_ready([this, binding](Result<GDBusConnection*> connection) {
            if (!connection) {
                fail(binding, connection.error().message);
                return;
            }
            // Subscribed before the session exists, so no press can arrive between binding and
            // listening. Later registrations find the subscriptions in place.
            listen(*connection);
            create_session(binding);
        });
    }

private:
    struct Binding {
        std::string text;     // as registered; what the handler is told
        std::string name;     // "Control+Alt+Shift+O"
        std::string id;       // the shortcut's id in the portal
        std::string trigger;  // the preferred trigger sent
        // Empty until CreateSession has succeeded. Signals carry this path, and on_key and
        // changed() match on it.
        std::string session;  // the portal session's path, once open
        // Set once BindShortcuts has succeeded; until then signals for this binding are ignored.
        bool bound = false;
        // The last state seen from the desktop, used to drop repeats.
        bool pressed = false;
        // Emptied by done() when the outcome is reported.
        std::function<void(Status)> on_done;
    };
    using BindingPtr = std::shared_ptr<Binding>;

    // Two tokens are in play: handle_token, made by request(), names this one request, while
    // session_token names the session that outlasts it. If no token was drawn before, the first
    // registration uses kiln_session1 for the session and kiln2 for the request.
    void create_session(const BindingPtr& binding) {
        const std::string session_token = portal::new_token("kiln_session");
        portal::request(
            app_.session_bus(), kInterface, "CreateSession",
            [&](const std::string& handle_token) {
                // The builder lives on the stack; g_variant_new ends it and takes its contents, so
                // it needs no clearing.
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
                g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                      g_variant_new_string(session_token.c_str()));
                return g_variant_new("(a{sv})", &options);
            },
            kSessionLimit,
            [this, binding](portal::Answer answer) {
                // No Response at all is told apart from a Response with a refusing code, since the
                // first carries an error text and the second just a number.
                if (!answer.answered) {
                    unanswered(binding, answer, "the desktop portal would not open a shortcuts session");
                    return;
                }
                // lookup_string takes the handle as a plain string or an object path. A plain
                // string could hold anything, so its form is checked before bind() packs it as
                // "o", which requires a valid path.
                const std::string session = answer.results.lookup_string("session_handle");
                if (answer.code != 0 || session.empty() || !g_variant_is_object_path(session.c_str())) {
                    fail(binding, "the desktop portal would not open a shortcuts session (response " +
                                      std::to_string(answer.code) + ")");
                    return;
                }
                // Stored before bind(), which sends the path to say which session the shortcut
                // belongs to.
                binding->session = session;
                bind(binding);
            });
    }

    // Asks for one shortcut in the binding's own session. The trigger is a preference; what the
    // desktop chose is read from the answer in bound().
    void bind(const BindingPtr& binding) {
        const std::string description = app_.config_.identity.product_name + ": " + binding->name;
        portal::request(
            app_.session_bus(), kInterface, "BindShortcuts",
            [&](const std::string& handle_token) {
                GVariantBuilder properties;
                g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(description.c_str()));
                g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                      g_variant_new_string(binding->trigger.c_str()));
                GVariantBuilder shortcuts;
                // The portal takes a list, filled here with a single entry. The builders nest:
                // adding the entry ends properties, and g_variant_new then ends shortcuts and
                // options.
                g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
                g_variant_builder_add(&shortcuts, "(sa{sv})", binding->id.c_str(), &properties);
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
                // No parent window: GTK 3 exports none a portal could use everywhere.
                return g_variant_new("(oa(sa{sv})sa{sv})", binding->session.c_str(), &shortcuts, "", &options);
            },
            kBindLimit, [this, binding](portal::Answer answer) { bound(binding, std::move(answer)); });
    }

    // Success needs a Response with code 0 that also lists this shortcut. Code 1 is worded as the
    // user's choice, and other non-zero codes as the portal's refusal.
    void bound(const BindingPtr& binding, portal::Answer answer) {
        if (!answer.answered) {
            unanswered(binding, answer, "the desktop portal refused " + binding->name);
            return;
        }
        if (answer.code == 1) {
            fail(binding, "the user declined " + binding->name + " in the desktop's shortcut dialog");
            return;
        }
        if (answer.code != 0) {
            fail(binding, "the desktop portal refused " + binding->name);
            return;
        }
        // What the user settled on, if the desktop asked: whatever key it is.
        std::optional<std::string> trigger = trigger_of(answer.results.get(), binding->id);
        // No value means the shortcut is missing from the list, which is a failure. An empty
        // string means it is listed without a description: that still counts as bound, and the log
        // says "no key yet".
        if (!trigger) {
            fail(binding, "the desktop left " + binding->name + " without a key");
            return;
        }
        // Set before done(), so presses count from the moment the caller hears of success.
        binding->bound = true;
        log(Level::Info, kTarget,
            "system-wide shortcut " + binding->name + ": the desktop triggers it with " +
                (trigger->empty() ? std::string("no key yet") : *trigger));
        done(binding, {});
    }

    // The trigger_description the desktop gives the shortcut `id` in an a{sv}
    // holding "shortcuts"; nothing when the shortcut is not among them.
    static std::optional<std::string> trigger_of(GVariant* results, const std::string& id) {
        if (results == nullptr) return std::nullopt;
        // A missing entry and one of another type both give null here, so both read as the
        // shortcut not being listed.
        GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        if (list == nullptr) return std::nullopt;
        std::optional<std::string> found;
        // Stops at the first entry with a matching id.
        for (gsize i = 0, n = g_variant_n_children(list); i < n && !found; ++i) {
            const char* shortcut_id = nullptr;
            GVariant* properties = nullptr;
            // shortcut_id is borrowed from the list, while properties is a reference of its own,
            // released on every turn.
            g_variant_get_child(list, i, "(&s@a{sv})", &shortcut_id, &properties);
            if (id == shortcut_id) {
                const char* text = nullptr;
                // The text is borrowed from properties, so it is copied into found before
                // properties is released.
                found = g_variant_lookup(properties, "trigger_description", "&s", &text) ? std::string(text)
                                                                                           : std::string();
            }
            g_variant_unref(properties);
        }
        g_variant_unref(list);
        return found;
    }

    // A call the portal did not answer with a Response.
    void unanswered(const BindingPtr& binding, const portal::Answer& answer, const std::string& refused) {
        // missing is set when nothing on the bus handles the call, which is worded as a feature
        // this desktop lacks. Other errors, such as the time limit, use the caller's wording
        // followed by the error text.
        fail(binding, answer.missing ? "this desktop offers programs no system-wide shortcuts (no " +
                                           std::string(kInterface) + "): " + answer.error
                                     : refused + ": " + answer.error);
    }

    // The binding is removed before on_done runs, so the callback can register the same keys again
    // straight away. Pass a pointer held elsewhere, as the callbacks do with their captures: a
    // reference to an element of bindings_ would not survive the erase.
    void fail(const BindingPtr& binding, const std::string& why) {
        std::erase(bindings_, binding);
        done(binding, make_error(why));
    }

    static void done(const BindingPtr& binding, Status outcome) {
        // Taken out of the binding before it is called, so the outcome is reported once at most
        // and the callback's captures are released on return.
        auto on_done = std::move(binding->on_done);
        binding->on_done = nullptr;
        if (on_done) on_done(std::move(outcome));
    }

    // ---- presses and releases ----

    void listen(GDBusConnection* bus) {
        // One set of subscriptions serves all bindings; the signals carry the session path, which
        // sorts them out later.
        if (listening_) return;
        listening_ = true;
        for (const char* signal : {"Activated", "Deactivated", "ShortcutsChanged"})
            g_dbus_connection_signal_subscribe(bus, core::kPortalBusName, kInterface, signal, core::kPortalPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    }

    static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<PortalShortcuts*>(data);
        // Another program on the bus could send a signal of the same name straight to this
        // connection, and it must not trigger a shortcut.
        if (!self->app_.session_bus().from_portal(sender)) return;
        const std::string_view name = signal;
        if (name == "ShortcutsChanged") {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
            self->changed(parameters);
            return;
        }
        // Activated and Deactivated share this shape: session path, shortcut id, timestamp and
        // options. It is checked first because g_variant_get must not be given another type.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const char* session = nullptr;
        const char* id = nullptr;
        guint64 stamp = 0;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &stamp, &options);
        const char* token = nullptr;
        // A missing token, or one that is not a string, becomes an empty activation string.
        if (!g_variant_lookup(options, "activation_token", "&s", &token)) token = nullptr;
        // Copied while options is still held, since the token points into it.
        const std::string activation = token != nullptr ? token : "";
        g_variant_unref(options);
        // ShortcutsChanged has returned above and three signals are subscribed to, so a name other
        // than "Activated" here is "Deactivated".
        self->on_key(session, id, name == "Activated", activation);
    }

    // Passes on changes of state, not signals: Activated, Activated, Deactivated gives the handler
    // one Pressed and one Released. A Deactivated with no press before it gives nothing, because
    // pressed starts out false.
    void on_key(const std::string& session, const std::string& id, bool pressed, const std::string& activation) {
        for (auto& b : bindings_) {
            if (!b->bound || b->session != session || b->id != id) continue;
            // Once per press: a desktop that repeats Activated while the
            // keys are held does not repeat the action.
            if (b->pressed == pressed) return;
            // Updated before the handler is called, and also when there is no handler.
            b->pressed = pressed;
            // Copied out: the handler may register more shortcuts.
            const std::string text = b->text;
            if (!handler_) return;
            const ShortcutState state = pressed ? ShortcutState::Pressed : ShortcutState::Released;
            // The desktop's permission to bring a window forward comes with the press.
            with_activation({activation, {}}, [&] { handler_(app_.handle(), text, state); });
            // Leaving here matters: a shortcut registered by the handler can make bindings_
            // reallocate, and the loop's iterator and b would then be invalid.
            return;
        }
    }

    // Reports new triggers in the log and changes no binding: a shortcut that is no longer listed
    // stays bound and gets no line.
    void changed(GVariant* parameters) {
        const char* session = nullptr;
        GVariant* list = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
        // The signal carries the bare list, but trigger_of expects it under "shortcuts" in an
        // a{sv}, as in the BindShortcuts answer, so it is wrapped the same way here.
        GVariantBuilder wrapped;
        g_variant_builder_init(&wrapped, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&wrapped, "{sv}", "shortcuts", list);
        // The builder took its own reference to the list, so the one from g_variant_get is
        // released.
        g_variant_unref(list);
        // The builder's result is floating; sinking it yields the full reference that Variant
        // takes over and later releases.
        portal::Variant results(g_variant_ref_sink(g_variant_builder_end(&wrapped)));
        for (auto& b : bindings_) {
            if (!b->bound || b->session != session) continue;
            if (auto trigger = trigger_of(results.get(), b->id))
                log(Level::Info, kTarget,
                    "system-wide shortcut " + b->name + ": the desktop now triggers it with " +
                        (trigger->empty() ? std::string("no key") : *trigger));
        }
    }

    AppImpl& app_;
    ShortcutHandler handler_;
    bool listening_ = false;
    // Holds pending and bound registrations alike. fail() is what removes one; a bound shortcut
    // stays for the life of the service.
    std::vector<BindingPtr> bindings_;
};

}  // namespace

// Creating the service sends nothing: the bus is first used when a shortcut is registered.
std::unique_ptr<GlobalShortcutService> make_portal_shortcuts(AppImpl& app, ShortcutHandler handler) {
    return std::make_unique<PortalShortcuts>(app, std::move(handler));
}

}  // namespace kiln::gtk
