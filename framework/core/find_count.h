#pragma once
// Which match of a find-in-page search is the current one: the "N of M" of a
// find bar. The web view says how many matches a new search found and, after
// each step to the next or previous match, only that it found one; its
// answers come in the order the searches and steps were asked. The first
// match a search finds is 1, and each step moves the count, wrapping around
// as the search does.
#include <deque>
#include <string>

namespace kiln::core {

class FindCount {
public:
    // Matches counted at most: more are shown as "N of 1000+".
    static constexpr unsigned kLimit = 1000;
    enum class Ask { Search, Next, Previous };

    // Asked of the web view; a new search starts the count again.
    void asked(Ask ask);
    // The answer to the oldest ask still due: found (a new search's answer
    // carries how many, kLimit or more for past the limit), or not.
    void found(unsigned count);
    void not_found();
    // Nothing searched (an empty text, the bar closed); answers still due
    // are taken and change nothing.
    void clear();

    bool failed() const { return searching_ && failed_; }
    // "" before an answer or with nothing searched, "No matches", "2 of 3".
    std::string text() const;

private:
    std::deque<Ask> asks_;
    bool searching_ = false;
    bool failed_ = false;
    unsigned current_ = 0;
    unsigned total_ = 0;
};

}  // namespace kiln::core
