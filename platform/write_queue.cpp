#include "write_queue.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable work;   // the writer waits for a write or its stop
    std::condition_variable idle;   // drains wait for an empty queue
    std::deque<std::pair<WriteJob, std::size_t>> jobs;
    std::size_t bytes = 0;          // of the jobs waiting and the one being done
    std::size_t maxBytes = 0;       // 0: writes are done by their callers
    bool running = false;           // a writer thread exists
    bool busy = false;              // it is doing a job
    bool stop = false;
    unsigned dropped = 0;
    DropNotice notice;
    pthread_t thread{};
};

// The process's queue. Never destroyed: a writer held by storage may still
// be at work while the program ends. A child of fork() gets a fresh one (the
// parent's may be locked, and its writer is not in the child).
Queue*& TheQueue();

void ForkPrepare() { TheQueue()->mutex.lock(); }
void ForkParent() { TheQueue()->mutex.unlock(); }
void ForkChild() {
    Queue* fresh = new Queue;
    fresh->maxBytes = TheQueue()->maxBytes;
    TheQueue() = fresh;
}

Queue*& TheQueue() {
    static Queue* queue = [] {
        pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild);
        return new Queue;
    }();
    return queue;
}

void* Writer(void* arg) {
    Queue& q = *static_cast<Queue*>(arg);
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.work.wait(lock, [&] { return !q.jobs.empty() || q.stop; });
        if (q.jobs.empty()) break;
        auto [job, bytes] = std::move(q.jobs.front());
        q.jobs.pop_front();
        q.busy = true;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        q.busy = false;
        q.bytes -= bytes;
        if (!q.jobs.empty()) continue;
        // Caught up: the count of what was dropped goes out now, behind
        // everything that was written.
        if (q.dropped > 0) {
            const unsigned dropped = std::exchange(q.dropped, 0);
            DropNotice notice = std::exchange(q.notice, nullptr);
            q.busy = true;
            lock.unlock();
            if (notice) notice(dropped);
            lock.lock();
            q.busy = false;
            if (!q.jobs.empty()) continue;
        }
        q.idle.notify_all();
    }
    q.running = false;
    q.idle.notify_all();
    return nullptr;
}

// Starts the writer, with every signal blocked: a signal meant for the
// program's loop (to end it, to wake a wait) must reach the loop.
bool StartWriter(Queue& q) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const bool started = pthread_create(&q.thread, &attr, &Writer, &q) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    q.running = started;
    return started;
}

void DrainAtExit() { DrainWrites(kExitDrainMs); }

}  // namespace

void SetWriteQueue(std::size_t maxBytes) {
    if (maxBytes > 0) {
        static const bool registered = (std::atexit(&DrainAtExit), true);
        (void)registered;
        Queue& q = *TheQueue();
        std::lock_guard lock(q.mutex);
        q.maxBytes = maxBytes;
        return;
    }
    Queue& q = *TheQueue();
    std::unique_lock lock(q.mutex);
    q.maxBytes = 0;
    if (!q.running) return;
    q.stop = true;
    q.work.notify_one();
    const pthread_t thread = q.thread;
    lock.unlock();
    pthread_join(thread, nullptr);
    lock.lock();
    q.stop = false;
}

bool WriteQueueOn() {
    Queue& q = *TheQueue();
    std::lock_guard lock(q.mutex);
    return q.maxBytes > 0;
}

bool QueueWrite(WriteJob job, std::size_t bytes, DropNotice notice) {
    Queue& q = *TheQueue();
    std::unique_lock lock(q.mutex);
    if (q.maxBytes > 0 && q.bytes + bytes > q.maxBytes) {
        ++q.dropped;
        if (notice) q.notice = std::move(notice);
        return false;
    }
    if (q.maxBytes == 0 || (!q.running && !StartWriter(q))) {
        // No writer (none asked for, or none could be started): the caller
        // writes, after what a writer that was stopped has left.
        lock.unlock();
        job();
        return true;
    }
    q.jobs.emplace_back(std::move(job), bytes);
    q.bytes += bytes;
    q.work.notify_one();
    return true;
}

bool DrainWrites(int ms) {
    Queue& q = *TheQueue();
    std::unique_lock lock(q.mutex);
    return q.idle.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return !q.running || (q.jobs.empty() && !q.busy && q.dropped == 0); });
}

}  // namespace platform
