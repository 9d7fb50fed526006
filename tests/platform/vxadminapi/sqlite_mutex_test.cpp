/* The mutexes the store gives SQLite: the contract SQLite asks of a mutex
 * implementation, through the method table as SQLite calls it. */
#include "sqlite_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class SqliteMutexTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(m_->xMutexInit(), SQLITE_OK); }
    void TearDown() override { EXPECT_EQ(m_->xMutexEnd(), SQLITE_OK); }

    /* What another thread's try gives while the caller holds `mutex`. */
    int try_elsewhere(sqlite3_mutex *mutex) {
        int rc = -1;
        std::thread other([&] {
            rc = m_->xMutexTry(mutex);
            if (rc == SQLITE_OK) m_->xMutexLeave(mutex);
        });
        other.join();
        return rc;
    }

    const sqlite3_mutex_methods *m_ = sqlite_mutex_methods();
};

TEST_F(SqliteMutexTest, FastAndRecursiveExcludeOtherThreads) {
    for (int id : {SQLITE_MUTEX_FAST, SQLITE_MUTEX_RECURSIVE}) {
        SCOPED_TRACE(id);
        sqlite3_mutex *mutex = m_->xMutexAlloc(id);
        ASSERT_NE(mutex, nullptr);
        sqlite3_mutex *second = m_->xMutexAlloc(id);
        EXPECT_NE(second, mutex) << "each allocation is a mutex of its own";
        m_->xMutexFree(second);
        m_->xMutexEnter(mutex);
        EXPECT_EQ(try_elsewhere(mutex), SQLITE_BUSY);
        m_->xMutexLeave(mutex);
        EXPECT_EQ(try_elsewhere(mutex), SQLITE_OK);
        EXPECT_EQ(m_->xMutexTry(mutex), SQLITE_OK);
        EXPECT_NE(m_->xMutexHeld(mutex), 0);
        m_->xMutexLeave(mutex);
        m_->xMutexFree(mutex);
    }
}

TEST_F(SqliteMutexTest, RecursiveIsHeldUntilLeftAsOftenAsEntered) {
    sqlite3_mutex *mutex = m_->xMutexAlloc(SQLITE_MUTEX_RECURSIVE);
    ASSERT_NE(mutex, nullptr);
    m_->xMutexEnter(mutex);
    m_->xMutexEnter(mutex);
    EXPECT_EQ(m_->xMutexTry(mutex), SQLITE_OK);
    m_->xMutexLeave(mutex);
    m_->xMutexLeave(mutex);
    EXPECT_EQ(try_elsewhere(mutex), SQLITE_BUSY);
    m_->xMutexLeave(mutex);
    EXPECT_EQ(try_elsewhere(mutex), SQLITE_OK);
    m_->xMutexFree(mutex);
}

TEST_F(SqliteMutexTest, EachStaticIdIsOneMutexOfItsOwn) {
    std::vector<sqlite3_mutex *> seen;
    for (int id = SQLITE_MUTEX_STATIC_MAIN; id <= SQLITE_MUTEX_STATIC_VFS3; ++id) {
        sqlite3_mutex *mutex = m_->xMutexAlloc(id);
        ASSERT_NE(mutex, nullptr) << id;
        EXPECT_EQ(m_->xMutexAlloc(id), mutex) << id;
        for (sqlite3_mutex *other : seen) EXPECT_NE(other, mutex) << id;
        seen.push_back(mutex);
        m_->xMutexFree(mutex); /* a static mutex stays */
        m_->xMutexEnter(mutex);
        EXPECT_EQ(try_elsewhere(mutex), SQLITE_BUSY) << id;
        m_->xMutexLeave(mutex);
    }
    EXPECT_EQ(m_->xMutexAlloc(-1), nullptr);
    EXPECT_EQ(m_->xMutexAlloc(1000), nullptr);
}

/* SQLite calls xMutexInit again from a nested sqlite3_initialize, and from
 * one that races the first; a static mutex another thread holds stays held. */
TEST_F(SqliteMutexTest, RepeatedInitLeavesHeldStaticsHeld) {
    sqlite3_mutex *main_mutex = m_->xMutexAlloc(SQLITE_MUTEX_STATIC_MAIN);
    ASSERT_NE(main_mutex, nullptr);
    m_->xMutexEnter(main_mutex);
    std::thread other([&] { EXPECT_EQ(m_->xMutexInit(), SQLITE_OK); });
    other.join();
    EXPECT_EQ(try_elsewhere(main_mutex), SQLITE_BUSY);
    m_->xMutexLeave(main_mutex);
    EXPECT_EQ(try_elsewhere(main_mutex), SQLITE_OK);
}

/* The counter is guarded by the mutex alone: a gap shows as a wrong total,
 * and to ThreadSanitizer as a race. */
TEST_F(SqliteMutexTest, ContendedEnterKeepsEveryUpdate) {
    sqlite3_mutex *mutex = m_->xMutexAlloc(SQLITE_MUTEX_FAST);
    ASSERT_NE(mutex, nullptr);
    constexpr int kThreads = 8, kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                m_->xMutexEnter(mutex);
                ++counter;
                m_->xMutexLeave(mutex);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    m_->xMutexFree(mutex);
}

} /* namespace */
