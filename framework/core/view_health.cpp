#include "core/view_health.h"

#include <algorithm>
#include <utility>

#include "kiln/url.h"

namespace kiln::core {

namespace {

constexpr std::string_view kBlank = "about:blank";

HealCommand log_line(Level level, std::string text, std::string limit_kind = {}) {
    HealCommand c;
    c.kind = HealCommand::Kind::Log;
    c.line = LogLine{level, std::move(text), std::move(limit_kind)};
    return c;
}

HealCommand command(HealCommand::Kind kind) {
    HealCommand c;
    c.kind = kind;
    return c;
}

HealCommand load(std::string address) {
    HealCommand c;
    c.kind = HealCommand::Kind::Load;
    c.address = std::move(address);
    return c;
}

}  // namespace

bool on_origin(std::string_view origin, std::string_view uri) {
    if (origin.empty()) return false;
    auto url = parse_url(uri);
    return url && origin_of(*url) == origin;
}

bool ReloadBudget::take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= period_) taken_.pop_front();
    if (static_cast<int>(taken_.size()) >= max_) return false;
    taken_.push_back(now);
    return true;
}

RetrySchedule::RetrySchedule(std::uint64_t seed, std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : random_(seed), first_(first), longest_(std::max(longest, first)), step_(first) {
    draw();
}

void RetrySchedule::attempted() {
    step_ = std::min(step_ * 2, longest_);
    draw();
}

void RetrySchedule::reset() {
    step_ = first_;
    draw();
}

void RetrySchedule::draw() {
    // 53 random bits: a part in [0, 1), the same on every platform.
    const double part = static_cast<double>(random_() >> 11) / static_cast<double>(std::uint64_t{1} << 53);
    const auto off = static_cast<std::chrono::milliseconds::rep>(static_cast<double>(step_.count()) / 2 * part);
    next_ = step_ - std::chrono::milliseconds(off);
}

ViewHealing::ViewHealing(std::string origin, std::string start, bool status_pages, std::uint64_t seed)
    : origin_(std::move(origin)), resume_(std::move(start)), status_pages_(status_pages), schedule_(seed) {}

std::string ViewHealing::origin_text() const {
    auto url = parse_url(resume_);
    return url ? origin_of(*url) : resume_;
}

ViewHealing::Commands ViewHealing::load_started(std::string_view uri) {
    Commands out;
    answer_armed_ = false;
    if (state_ == State::Page || !on_home(uri)) return out;
    answer_armed_ = true;
    answer_address_ = std::string(uri);
    HealCommand timer = command(HealCommand::Kind::StartAnswerTimer);
    timer.wait = kAnswerLimit;
    out.push_back(std::move(timer));
    return out;
}

ViewHealing::Commands ViewHealing::committed(std::string_view uri) {
    Commands out;
    answer_armed_ = false;
    if (std::exchange(own_pending_, false) && uri == kBlank) {
        state_ = State::Own;
        return out;
    }
    state_ = State::Page;
    attempting_ = false;
    network_changed_ = false;
    trust_renewed_ = false;
    if (!on_home(uri)) return out;
    resume_ = std::string(uri);
    if (shown_ && shown_->kind != ViewProblem::Kind::Crashed)
        out.push_back(log_line(Level::Info, origin_text() + " answers again"));
    shown_.reset();
    cancel_retry(out);
    schedule_.reset();
    return out;
}

ViewHealing::Commands ViewHealing::load_finished(bool loading) {
    Commands out;
    answer_armed_ = false;
    // Unless a newer load took its place.
    if (!loading) attempting_ = false;
    if (!lost_ || !idle(loading)) {
        lost_.reset();
        return out;
    }
    // A load the page starts may be on its way still.
    lost_armed_ = true;
    lost_address_ = *lost_;
    HealCommand timer = command(HealCommand::Kind::StartLostTimer);
    timer.wait = kLostGrace;
    out.push_back(std::move(timer));
    return out;
}

ViewHealing::Commands ViewHealing::answer_due() {
    Commands out;
    if (!std::exchange(answer_armed_, false) || state_ == State::Page) return out;
    failed(out, {ViewProblem::Kind::Unreachable, ViewProblem::Cause::TimedOut}, answer_address_,
           "no answer within " + std::to_string(kAnswerLimit.count()) + " s");
    return out;
}

ViewHealing::Commands ViewHealing::lost_due(bool loading) {
    Commands out;
    if (!std::exchange(lost_armed_, false)) return out;
    lost_.reset();
    if (idle(loading))
        failed(out, {ViewProblem::Kind::Unreachable, ViewProblem::Cause::TimedOut}, lost_address_,
               "the load ended without an answer");
    return out;
}

ViewHealing::Answer ViewHealing::load_failed(std::optional<std::string_view> uri, const LoadError& error,
                                             bool network_available) {
    Answer answer;
    // A load stopped on purpose, such as the failed one that a status page
    // replaces: no error page of the web view's over ours, and ours stays on
    // its way. Whoever stopped it has usually started another load; if nobody
    // did while none of the content is shown, the attempt was lost.
    if (error.cancelled) {
        if (uri && state_ != State::Page && on_home(*uri)) lost_ = std::string(*uri);
        answer.handled = true;
        return answer;
    }
    own_pending_ = false;
    if (!uri || !on_home(*uri) || !error.failure) return answer;
    Failure failure = *error.failure;
    if (failure.kind == ViewProblem::Kind::Unreachable && !network_available)
        failure.cause = ViewProblem::Cause::NoNetwork;
    failed(answer.commands, failure, std::string(*uri), error.detail);
    answer.handled = true;
    return answer;
}

ViewHealing::Answer ViewHealing::certificate_refused(std::optional<std::string_view> uri, bool trust_given_again,
                                                     ViewProblem::Cause cause, const std::string& words) {
    Answer answer;
    own_pending_ = false;
    if (!uri || !on_home(*uri)) return answer;
    answer.handled = true;
    const std::string address(*uri);
    // Once: a second refusal with the trust given is the certificate's problem.
    if (trust_given_again && !std::exchange(trust_renewed_, true)) {
        answer.commands.push_back(log_line(Level::Info, "loading " + address + " again with the trusted certificate"));
        answer.commands.push_back(load(address));
        return answer;
    }
    failed(answer.commands, {ViewProblem::Kind::Insecure, cause}, address, "the certificate was refused: " + words);
    return answer;
}

ViewHealing::Commands ViewHealing::process_ended(ViewProblem::Cause cause, std::string why) {
    Commands out;
    showed_own_ = state_ == State::Own;
    state_ = State::Gone;
    own_pending_ = false;
    gone_cause_ = cause;
    gone_why_ = std::move(why);
    out.push_back(log_line(Level::Warn, "the page's process ended: " + gone_why_));
    out.push_back(command(HealCommand::Kind::TellPageGone));
    return out;
}

ViewHealing::Commands ViewHealing::page_gone_told(Clock::time_point now) {
    Commands out;
    if (state_ != State::Gone) return out;  // it loaded something itself
    if (showed_own_ && shown_) {
        const ViewProblem again = *shown_;
        show(out, again);
        return out;
    }
    if (budget_.take(now)) {
        out.push_back(log_line(Level::Info, "loading " + resume_ + " again"));
        state_ = State::Recovering;
        attempting_ = true;
        out.push_back(load(resume_));
        return out;
    }
    out.push_back(log_line(Level::Warn, "not loading " + resume_ +
                                            " again by itself: its process ended too often; showing the error page"));
    ViewProblem problem;
    problem.kind = ViewProblem::Kind::Crashed;
    problem.cause = gone_cause_;
    problem.address = resume_;
    problem.detail = gone_why_;
    show(out, problem);
    return out;
}

ViewHealing::Commands ViewHealing::retry_due() {
    Commands out;
    retry_armed_ = false;
    try_again(out, retry_scheduled_);
    return out;
}

ViewHealing::Commands ViewHealing::network_changed(bool available) {
    Commands out;
    if (!available || state_ != State::Own || !shown_ || shown_->kind == ViewProblem::Kind::Crashed) return out;
    // An attempt on its way is not cut short (the system may report several
    // changes in a row); if it fails, the next one goes at once.
    if (attempting_) {
        network_changed_ = true;
        return out;
    }
    out.push_back(log_line(Level::Info, "the network changed; trying " + shown_->address + " again"));
    try_again(out, false);
    return out;
}

ViewHealing::Answer ViewHealing::reload() {
    Answer answer;
    switch (state_) {
        case State::Page:
        case State::Blank:
            break;
        case State::Recovering:
            answer.handled = true;  // already loading it again
            break;
        case State::Gone:
        case State::Own:
            try_again(answer.commands, false);
            answer.handled = true;
            break;
    }
    return answer;
}

void ViewHealing::failed(Commands& out, Failure failure, const std::string& uri, const std::string& detail) {
    const bool new_outage = !shown_ || shown_->kind != failure.kind || shown_->cause != failure.cause;
    ViewProblem problem;
    problem.kind = failure.kind;
    problem.cause = failure.cause;
    problem.address = uri;
    problem.detail = detail;
    attempting_ = false;
    // The system reported a network again while this attempt was on its way:
    // the next one goes at once, off the schedule.
    const bool at_once = std::exchange(network_changed_, false);
    const auto wait = at_once ? std::chrono::milliseconds(0) : schedule_.next();
    problem.retry_in = std::chrono::seconds((wait.count() + 999) / 1000);
    if (new_outage) {
        const std::string what =
            failure.kind == ViewProblem::Kind::Insecure ? "refused the connection to " : "could not reach ";
        out.push_back(log_line(Level::Warn,
                               what + uri + ": " + detail + "; trying again in " +
                                   std::to_string(problem.retry_in->count()) + " s",
                               "view problem"));
    }
    cancel_retry(out);
    retry_armed_ = true;
    retry_scheduled_ = !at_once;
    HealCommand retry = command(HealCommand::Kind::StartRetry);
    retry.wait = wait;
    out.push_back(std::move(retry));
    show(out, problem);
}

// A manual attempt keeps the schedule where it is.
void ViewHealing::try_again(Commands& out, bool scheduled) {
    cancel_retry(out);
    lost_armed_ = false;
    lost_.reset();
    if (scheduled) schedule_.attempted();
    std::string address = resume_;
    if (shown_ && shown_->kind != ViewProblem::Kind::Crashed) address = shown_->address;
    if (state_ == State::Gone) state_ = State::Recovering;
    // The status page on its way, if any, gives way to this load.
    own_pending_ = false;
    attempting_ = true;
    out.push_back(load(std::move(address)));
}

void ViewHealing::cancel_retry(Commands& out) {
    out.push_back(command(HealCommand::Kind::CancelRetry));
    retry_armed_ = false;
}

void ViewHealing::show(Commands& out, const ViewProblem& problem) {
    shown_ = problem;
    if (!status_pages_) {
        // Without pages of its own the window can only try again.
        if (state_ == State::Gone) state_ = State::Recovering;
        return;
    }
    own_pending_ = true;
    HealCommand page = command(HealCommand::Kind::ShowStatusPage);
    page.problem = problem;
    out.push_back(std::move(page));
}

std::uint32_t page_memory_ceiling_mib(std::uint64_t physical_bytes) {
    constexpr std::uint64_t kCeiling = 2048;
    // Below this the machine itself is the limit: a page needs some room.
    constexpr std::uint64_t kFloor = 256;
    if (physical_bytes == 0) return kCeiling;
    const std::uint64_t half = physical_bytes / 2 / (1024 * 1024);
    return static_cast<std::uint32_t>(std::clamp(half, kFloor, kCeiling));
}

}  // namespace kiln::core
