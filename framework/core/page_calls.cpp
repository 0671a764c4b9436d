/*
 * Checks a page's call against its grants, hands it to the registered handler and carries one
 * answer back through a sink. The reply's state is shared: the first answer or failure reaches the
 * sink and later ones are dropped. When the state is destroyed unanswered, its destructor sends an
 * error, so a forgotten reply still ends the call.
 */
#include "kiln/page_calls.h"

#include <utility>

namespace kiln {

struct PageCallReply::State {
    Sink sink;
    bool answered = false;

    void give(Result<nlohmann::json> answer, bool logged) {
        // The flag is set before the sink runs, so an answer given from inside the sink is
        // dropped.
        if (std::exchange(answered, true) || !sink) return;
        auto to = std::move(sink);
        to(std::move(answer), logged);
    }
    ~State() { give(make_error("the operation gave no answer"), false); }
};

PageCallReply::PageCallReply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void PageCallReply::answer(nlohmann::json value) const { state_->give(std::move(value), false); }

void PageCallReply::fail(std::string message) const { state_->give(make_error(std::move(message)), false); }

void PageCallReply::fail_logged(std::string message) const { state_->give(make_error(std::move(message)), true); }

bool PageCallReply::answered() const { return state_->answered; }

void PageCallRegistry::add(std::string name, std::string permission, PageCallHandler handler) {
    // Adding a name again replaces both its permission and its handler.
    operations_.insert_or_assign(std::move(name), Operation{std::move(permission), std::move(handler)});
}

bool PageCallRegistry::has(std::string_view name) const { return operations_.find(name) != operations_.end(); }

void PageCallRegistry::call(const std::vector<Grant>& grants, std::string name, Caller caller, nlohmann::json args,
                            PageCallReply reply) const {
    const auto it = operations_.find(name);
    // An unknown name is judged as a permission of its own name, so that a
    // caller learns nothing of what exists beyond what it may call.
    auto grant = check_permission(grants, it != operations_.end() ? it->second.permission : name, caller);
    if (!grant) return reply.fail(grant.error().message);
    // An unknown name gets this far only if a grant lists that very name.
    if (it == operations_.end() || !it->second.handler) return reply.fail("unknown operation " + name);
    PageCall call{std::move(name), std::move(caller), std::move(args), (*grant)->scope};
    it->second.handler(call, std::move(reply));
}

}  // namespace kiln
