// threads.cpp: the processor count and the thread pool.
#include "threads.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace vorn {

int availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed call, for instance because the machine has more processors than cpu_set_t can
    // describe, counts as one processor.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

ThreadPool::~ThreadPool() { stopAll(); }

int ThreadPool::threadsFor(std::size_t count, std::size_t grain, int threads) {
    if (threads <= 0) threads = availableProcessors();
    // The division rounds up and a grain of 0 counts as 1: 10 items in chunks of 4 make 3 chunks,
    // so 8 threads asked for become 3.
    const std::size_t chunks = grain == 0 ? count : (count + grain - 1) / grain;
    return static_cast<int>(std::max<std::size_t>(1, std::min(static_cast<std::size_t>(threads), chunks)));
}

void ThreadPool::forEach(std::size_t count, std::size_t grain, int threads, const Task& task) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const int wanted = threadsFor(count, grain, threads);
    if (wanted <= 1) {
        // The whole range goes out in one call here, so a task must accept a range longer than
        // grain.
        task(0, 0, count);
        return;
    }
    std::unique_lock<std::mutex> mine(loop_mutex_, std::try_to_lock);
    if (!mine.owns_lock()) {
        // Another loop holds the workers (another thread's, or this one's
        // from inside a task): this loop gets threads of its own.
        ThreadPool own;
        // The new pool's loop_mutex_ is free, so this goes straight to its loop; its destructor
        // joins the threads on return or throw.
        own.forEach(count, grain, wanted, task);
        return;
    }
    loop(count, grain, wanted, task);
}

void ThreadPool::loop(std::size_t count, std::size_t grain, int threads, const Task& task) {
    const auto helpers = static_cast<std::size_t>(threads - 1);
    // A new worker may wake on the previous loop's generation, but its number is above that loop's
    // joining_, so it goes back to waiting.
    while (threads_.size() < helpers) {
        const int worker = static_cast<int>(threads_.size()) + 1;
        try {
            threads_.emplace_back([this, worker] { serve(worker); });
        } catch (...) {
            break;  // no more threads to be had: the loop runs on those there are
        }
    }
    {
        // The loop is described under mutex_ before generation_ changes, so a worker that sees the
        // new number also sees the task and bounds that belong to it.
        const std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        count_ = count;
        grain_ = grain;
        next_.store(0);
        joining_ = static_cast<int>(std::min(helpers, threads_.size()));
        active_ = static_cast<std::size_t>(joining_);
        ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // task_ points at the caller's object and the next loop reuses these fields, so the workers
    // that joined must have left before this returns.
    done_.wait(lock, [this] { return active_ == 0; });
    task_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ThreadPool::work(int worker) {
    for (;;) {
        // Each fetch_add claims one chunk: 10 items with grain 4 give 0 to 4, 4 to 8 and 8 to 10,
        // and the next claim ends the thread's loop.
        const std::size_t begin = next_.fetch_add(grain_);
        if (begin >= count_) return;
        try {
            (*task_)(worker, begin, std::min(begin + grain_, count_));
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            // Moving next_ to the end stops further claims; chunks already claimed by other
            // threads still run to their end.
            next_.store(count_);
        }
    }
}

void ThreadPool::serve(int worker) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (worker > joining_) continue;
        lock.unlock();
        work(worker);
        lock.lock();
        if (--active_ == 0) done_.notify_one();
    }
}

void ThreadPool::stopAll() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set under mutex_ so that a worker between testing its condition and falling
        // asleep can't miss the wake-up.
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace vorn
