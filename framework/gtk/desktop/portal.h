#pragma once
// The desktop portal (org.freedesktop.portal.Desktop on the session bus), for
// the backend's services. Its calls go over the program's one connection
// (session_bus.h), once the bus's gate has opened, and through request(),
// which waits for the call's Response. Its names are in core/portal.h.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kiln/result.h"

namespace kiln::gtk {
class SessionBus;
}

namespace kiln::gtk::portal {

// A GVariant reference.
class Variant {
public:
    Variant() = default;
    explicit Variant(GVariant* adopted) : v_(adopted) {}  // takes a full reference (sinks a floating one)
    Variant(const Variant& o) : v_(o.v_ != nullptr ? g_variant_ref(o.v_) : nullptr) {}
    Variant(Variant&& o) noexcept : v_(o.v_) { o.v_ = nullptr; }
    Variant& operator=(Variant o) noexcept {
        std::swap(v_, o.v_);
        return *this;
    }
    ~Variant() {
        if (v_ != nullptr) g_variant_unref(v_);
    }
    GVariant* get() const { return v_; }
    // The a{sv} entry `key` as a string ("s" or "o"), or empty.
    std::string lookup_string(const char* key) const;

private:
    GVariant* v_ = nullptr;
};

struct Answer {
    bool answered = false;   // a Response came
    std::uint32_t code = 2;  // its code: 0 done, 1 the user cancelled, 2 ended otherwise
    Variant results;         // its a{sv}
    // Not answered: the call's own error (without GDBus's prefix), or the time limit.
    std::string error;
    // Nothing answers the call: no portal, or no such interface or method on it.
    bool missing = false;
};

// Calls `method` of the portal `interface` whose answer comes later as a
// Response on a Request object, on the bus's connection (its gate open).
// make_arguments gets the handle_token to put into the call's options; the
// Response is listened for on the path that token gives before the call goes
// out. on_done gets the answer once, on the event loop; with no Response
// within `limit` the request is closed and the answer says so.
void request(SessionBus& bus, const char* interface, const char* method,
             const std::function<GVariant*(const std::string& handle_token)>& make_arguments,
             std::chrono::milliseconds limit, std::function<void(Answer)> on_done);

// A fresh token for handle_token and the like, unique in this process.
std::string new_token(const char* prefix);

// A bus error's text without GDBus's prefix.
std::string text_of(const GError* error);

}  // namespace kiln::gtk::portal
