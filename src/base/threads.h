// threads.h: internal to the library. The processors this process may run
// on, and the pool of threads that adding, training and batch searches share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn {

// The processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] int availableProcessors();

// Threads kept from one loop to the next: a loop splits [0, count) into
// chunks of at most grain items, which the caller and the workers take in
// turn until none is left. A chunk may go to any thread, so a task must
// give the same result wherever it runs; each thread of a loop has its own
// number below the loop's thread count (the caller 0), for working space
// of its own.
//
// Any number of threads may start loops on one pool at once: a loop that
// finds the workers busy runs on threads of its own, started for it.
class ThreadPool {
public:
    using Task = std::function<void(int worker, std::size_t begin, std::size_t end)>;

    ThreadPool() = default;
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // How many threads a loop asked to run on `threads` (0: every
    // processor this process may use) runs on for count items in chunks of
    // grain: never more than the chunks.
    [[nodiscard]] static int threadsFor(std::size_t count, std::size_t grain, int threads);

    // Calls task(worker, begin, end) for every chunk and returns when all
    // are done; workers this pool lacks are started and kept. A task that
    // throws stops the loop, and the first exception is thrown again here
    // once every thread has left it.
    void forEach(std::size_t count, std::size_t grain, int threads, const Task& task);

private:
    void work(int worker);
    void serve(int worker);
    void stopAll();
    void loop(std::size_t count, std::size_t grain, int threads, const Task& task);

    std::mutex loop_mutex_;  // held by the loop under way
    std::vector<std::thread> threads_;  // workers 1, 2, ...
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const Task* task_ = nullptr;
    std::size_t count_ = 0;
    std::size_t grain_ = 1;
    std::atomic<std::size_t> next_{0};
    int joining_ = 0;       // workers 1 to joining_ take part in the loop under way
    std::size_t active_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
};

// A reader-writer lock that lets a waiting writer go first: once a writer
// waits, readers that come after it wait for it, so a steady stream of
// readers never holds a writer off for long. Not recursive: a thread
// holding it shared that asks for it again may wait for a writer that waits
// for it. Meets the standard's Lockable and SharedLockable.
class ReadWriteLock {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        ++writers_waiting_;
        turn_.wait(guard, [this] { return !writing_ && readers_ == 0; });
        --writers_waiting_;
        writing_ = true;
    }
    void unlock() {
        {
            const std::lock_guard guard(mutex_);
            writing_ = false;
        }
        turn_.notify_all();
    }
    void lock_shared() {
        std::unique_lock guard(mutex_);
        turn_.wait(guard, [this] { return !writing_ && writers_waiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        bool last = false;
        {
            const std::lock_guard guard(mutex_);
            last = --readers_ == 0;
        }
        if (last) turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t readers_ = 0;
    std::size_t writers_waiting_ = 0;
    bool writing_ = false;
};

}  // namespace vorn
