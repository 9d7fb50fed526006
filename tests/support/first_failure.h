/* The first of the failures that several threads may see, kept with its
 * inputs, so that a test running calls in a loop (or on many threads) says
 * which call failed rather than how many did:
 *     tavrel_test::FirstFailure failures;
 *     ... on any thread: if (!ok) failures.note("thread 3, round 7: user_get rc 0: ...");
 *     EXPECT_EQ(failures.count(), 0) << "first: " << failures.first();
 * Thread-safe; header only. */
#pragma once

#include <mutex>
#include <string>

namespace tavrel_test {

class FirstFailure {
  public:
    /* Counts a failure and keeps its description when it is the first. */
    void note(const std::string &what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_++ == 0) first_ = what;
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    /* The first failure's description; empty while there is none. */
    std::string first() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

  private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::string first_;
};

} /* namespace tavrel_test */
