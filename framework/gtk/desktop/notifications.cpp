// Notifications, through the desktop's notification service on the session
// bus: at most a few waiting for its answer at once, clicks and closes
// reported back to whoever showed them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtk/desktop/desktop.h"
#include "gtk/desktop/session_bus.h"
#include "gtk/internal.h"
#include "kiln/log.h"

namespace kiln::gtk {

namespace {
constexpr std::string_view kTarget = "kiln";

class DbusNotifications final : public Service, public NotificationService {
public:
    explicit DbusNotifications(AppImpl& app) : app_(app) {}
    Status start(AppImpl& app) override {
        app.notification_ = this;
        return {};
    }

    Status notify(const std::string& title, const std::string& body, std::function<void(Status)> on_done) override {
        return show(Notification{title, body, nullptr, nullptr}, std::move(on_done));
    }

    Status show(Notification notification, std::function<void(Status)> on_done) override {
        check_loop_thread("NotificationService::notify");
        // A page can ask far faster than any desktop answers: a bounded number
        // wait, the rest are refused, with one warning for the whole burst.
        if (in_flight_ >= kMaxInFlight) {
            if (refused_++ == 0)
                log(Level::Warn, kTarget,
                    "refusing notifications: " + std::to_string(kMaxInFlight) +
                        " are still waiting for the desktop's answer");
            return make_error("too many notifications are waiting for the desktop");
        }
        ++in_flight_;
        Pending pending{std::move(notification), std::move(on_done)};
        if (bus_ != nullptr && capabilities_known_) {
            send(std::move(pending));
            return {};
        }
        waiting_.push_back(std::move(pending));
        if (waiting_.size() == 1) {
            if (bus_ == nullptr)
                app_.session_bus().when_ready([this](Result<GDBusConnection*> bus) { on_bus(std::move(bus)); });
            else
                ask_capabilities();
        }
        return {};
    }

private:
    static constexpr int kMaxInFlight = 8;
    // Shown notifications whose clicks are still listened for; the oldest
    // goes first beyond this (a desktop that never reports a close).
    static constexpr std::size_t kMaxListened = 64;

    struct Pending {
        Notification notification;
        std::function<void(Status)> on_done;
    };
    struct Call {
        DbusNotifications* self;
        Notification notification;
        std::function<void(Status)> on_done;
    };
    struct Listened {
        std::uint32_t id;
        Notification notification;
        std::string activation_token;
    };

    void on_bus(Result<GDBusConnection*> bus) {
        if (!bus) {
            auto waiting = std::move(waiting_);
            waiting_.clear();
            for (auto& p : waiting) finish(std::move(p.on_done), bus.error());
            return;
        }
        bus_ = *bus;
        // Only the notification service's own signals, from whoever owns its name.
        g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.Notifications", "org.freedesktop.Notifications",
                                           nullptr, "/org/freedesktop/Notifications", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        ask_capabilities();
    }

    // Whether the desktop shows actions decides whether a click is asked for;
    // whether it reads markup in the body, whether the body is escaped.
    void ask_capabilities() {
        g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                               G_DBUS_CALL_FLAGS_NONE, SessionBus::kCallTimeoutMs, nullptr, on_capabilities, this);
    }

    static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
            // Asked once; without an answer, asked again with the next one.
            self->capabilities_known_ = true;
            const gchar** caps = nullptr;
            g_variant_get(reply, "(^a&s)", &caps);
            for (const gchar** c = caps; c != nullptr && *c != nullptr; ++c) {
                if (std::string_view(*c) == "actions") self->actions_ = true;
                if (std::string_view(*c) == "body-markup") self->body_markup_ = true;
            }
            g_free(caps);
            g_variant_unref(reply);
        }
        auto waiting = std::move(self->waiting_);
        self->waiting_.clear();
        for (auto& p : waiting) self->send(std::move(p));
    }

    void send(Pending p) {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        if (actions_ && p.notification.on_click) {
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "Open");
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        const std::string& app_name = app_.config_.identity.product_name;
        // Title and body are plain text, often a page's: the bus takes only
        // UTF-8, and a desktop that reads markup in the body (or one that did
        // not say whether it does) gets it escaped, so that no link or image
        // of the page's gets through. The summary is never markup.
        gchar* title = g_utf8_make_valid(p.notification.title.data(), static_cast<gssize>(p.notification.title.size()));
        gchar* body = g_utf8_make_valid(p.notification.body.data(), static_cast<gssize>(p.notification.body.size()));
        if (body_markup_ || !capabilities_known_) {
            gchar* escaped = g_markup_escape_text(body, -1);
            g_free(body);
            body = escaped;
        }
        // Made before the notification moves into the call below.
        GVariant* params =
            g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title, body, &actions, &hints, -1);
        g_free(title);
        g_free(body);
        g_dbus_connection_call(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, SessionBus::kCallTimeoutMs, nullptr, on_reply,
                               new Call{this, std::move(p.notification), std::move(p.on_done)});
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        Status outcome;
        if (reply != nullptr) {
            std::uint32_t id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            if (call->notification.on_click || call->notification.on_closed)
                call->self->listen(id, std::move(call->notification));
        } else {
            outcome = make_error(error != nullptr ? error->message : "the notification service did not answer");
            g_clear_error(&error);
        }
        call->self->finish(std::move(call->on_done), std::move(outcome));
    }

    void listen(std::uint32_t id, Notification notification) {
        forget(id);  // a desktop reusing an id closed the old one
        listened_.push_back(Listened{id, std::move(notification), {}});
        if (listened_.size() > kMaxListened) listened_.erase(listened_.begin());
    }

    std::optional<Notification> forget(std::uint32_t id) {
        for (auto it = listened_.begin(); it != listened_.end(); ++it) {
            if (it->id != id) continue;
            Notification gone = std::move(it->notification);
            listened_.erase(it);
            return gone;
        }
        return std::nullopt;
    }

    Listened* find(std::uint32_t id) {
        for (auto& l : listened_)
            if (l.id == id) return &l;
        return nullptr;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        const std::string_view name = member != nullptr ? member : "";
        std::uint32_t id = 0;
        if (name == "ActivationToken" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            const gchar* token = nullptr;
            g_variant_get(params, "(u&s)", &id, &token);
            if (Listened* l = self->find(id)) l->activation_token = token;
        } else if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            const gchar* action = nullptr;
            g_variant_get(params, "(u&s)", &id, &action);
            Listened* l = self->find(id);
            if (l == nullptr || std::string_view(action) != "default" || !l->notification.on_click) return;
            // Copies: the callback may show or close notifications itself.
            const auto on_click = l->notification.on_click;
            const std::string token = std::exchange(l->activation_token, std::string());
            on_click(token);
        } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            g_variant_get(params, "(uu)", &id, nullptr);
            if (auto gone = self->forget(id); gone && gone->on_closed) gone->on_closed();
        }
    }

    void finish(std::function<void(Status)> on_done, Status outcome) {
        if (--in_flight_ == 0 && refused_ != 0) {
            log(Level::Info, kTarget,
                std::to_string(refused_) + " notifications were refused while the desktop was busy");
            refused_ = 0;
        }
        if (on_done) on_done(std::move(outcome));
    }

    AppImpl& app_;
    GDBusConnection* bus_ = nullptr;
    bool capabilities_known_ = false;
    bool actions_ = false;
    bool body_markup_ = false;
    std::vector<Pending> waiting_;
    std::vector<Listened> listened_;
    int in_flight_ = 0;
    std::uint64_t refused_ = 0;  // in this burst
};


}  // namespace

std::unique_ptr<Service> make_notification_service(AppImpl& app) { return std::make_unique<DbusNotifications>(app); }

}  // namespace kiln::gtk
