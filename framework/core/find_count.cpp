#include "core/find_count.h"

#include <algorithm>

namespace kiln::core {

void FindCount::asked(Ask ask) {
    asks_.push_back(ask);
    if (ask != Ask::Search) return;
    searching_ = true;
    failed_ = false;
    current_ = total_ = 0;
}

void FindCount::found(unsigned count) {
    if (asks_.empty()) return;
    const Ask ask = asks_.front();
    asks_.pop_front();
    failed_ = false;
    switch (ask) {
        case Ask::Search:
            current_ = 1;
            total_ = std::min(std::max(count, 1u), kLimit);
            break;
        case Ask::Next:
            current_ = current_ >= total_ ? 1 : current_ + 1;
            break;
        case Ask::Previous:
            current_ = current_ <= 1 ? total_ : current_ - 1;
            break;
    }
}

void FindCount::not_found() {
    if (asks_.empty()) return;
    asks_.pop_front();
    failed_ = true;
    current_ = total_ = 0;
}

void FindCount::clear() {
    searching_ = false;
    failed_ = false;
    current_ = total_ = 0;
}

std::string FindCount::text() const {
    if (!searching_) return "";
    if (failed_) return "No matches";
    if (current_ == 0 || total_ == 0) return "";
    return std::to_string(current_) + " of " + std::to_string(total_) + (total_ >= kLimit ? "+" : "");
}

}  // namespace kiln::core
