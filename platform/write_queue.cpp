#include "write_queue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "paths.h"

namespace platform {

namespace {

// What goes down the program's write socket: one datagram per write, this
// header and, for a record, its bytes.
// Fields without padding between or after them: every byte sent is set.
enum class Kind : unsigned { Job, Record, Notice, Stop };
struct Header {
    WriteJob* job = nullptr;            // Job: in the memory of the process that writes
    RecordFn record = nullptr;          // Record
    RecordNotice notice = nullptr;      // Notice
    std::size_t bytes = 0;              // the caller's count; 0 for a child's
    unsigned dropped = 0;               // Notice
    Kind kind = Kind::Stop;
    unsigned lines = 0;                 // the log lines it stands for (a child's Notice: its count)
    unsigned fromChild = 0;             // sent by a child of fork()
};

struct Queue {
    std::mutex mutex;
    std::condition_variable idle;   // drains wait for the writer to catch up
    // [0] the writer receives, [1] the program and its children send: each
    // write one datagram, whole or not at all.
    int sock[2] = {-1, -1};
    std::size_t bytes = 0;          // of this process's writes not yet done
    std::size_t maxBytes = 0;       // 0: writes are done by their callers
    bool child = false;             // a child of fork(): the parent's writer writes
    bool running = false;           // a writer thread exists
    bool busy = false;              // it is doing a write
    bool ended = false;             // the process ends: its writer writes no more
    // The lines of this process's writes handed over and not yet done, and
    // of the child's write the writer is doing.
    unsigned lines = 0;
    // Where what is left at the end is counted, found while the program
    // starts: its exit handlers run after the paths' own state is gone.
    std::string unwrittenFolder, unwrittenPath;
    unsigned dropped = 0;
    DropNotice notice;              // the parent's, told by its writer
    RecordNotice childNotice = nullptr;  // a child's, sent with its count
    std::string childNoticeRecord;
    pthread_t thread{};
};

// The process's queue. Never destroyed: a writer held by storage may still
// be at work while the program ends. A child of fork() gets a fresh one (the
// parent's may be locked, and its writer is not in the child) that sends to
// the parent's writer.
Queue*& TheQueue();

void ForkPrepare() { TheQueue()->mutex.lock(); }
void ForkParent() { TheQueue()->mutex.unlock(); }
void ForkChild() {
    const Queue& parent = *TheQueue();
    Queue* fresh = new Queue;
    fresh->maxBytes = parent.maxBytes;
    fresh->sock[0] = parent.sock[0];
    fresh->sock[1] = parent.sock[1];
    fresh->child = true;
    fresh->unwrittenFolder = parent.unwrittenFolder;
    fresh->unwrittenPath = parent.unwrittenPath;
    TheQueue() = fresh;
}

Queue*& TheQueue() {
    static Queue* queue = [] {
        pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild);
        return new Queue;
    }();
    return queue;
}

// Where a program's count of lines it left unwritten waits for its next
// start: the lock folder, which is not the storage the lines were held by.
std::string UnwrittenPath() {
    return SystemPath("/var/lock") + "/" + program_invocation_short_name + ".unwritten";
}

// Adds `lines` to the count of the queue `q` (called with its lock held);
// each process that ends appends a line of its own, whole (O_APPEND), so a
// child and its parent ending at once both count.
void AddUnwritten(const Queue& q, unsigned lines) {
    if (lines == 0 || q.unwrittenPath.empty()) return;
    // The folder and its parent ("/var"), in a root that lacks them.
    mkdir(q.unwrittenFolder.substr(0, q.unwrittenFolder.rfind('/')).c_str(), 0755);
    mkdir(q.unwrittenFolder.c_str(), 0755);
    const int fd = open(q.unwrittenPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u\n", lines);
    while (write(fd, text, static_cast<std::size_t>(n)) < 0 && errno == EINTR) {
    }
    close(fd);
}

// Sends one write without waiting: false when the socket has no room.
bool Send(int fd, const Header& h, std::string_view record, bool wait = false) {
    if (record.size() > kMaxRecordBytes) return false;
    iovec parts[2] = {{const_cast<Header*>(&h), sizeof h},
                      {const_cast<char*>(record.data()), record.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = record.empty() ? 1 : 2;
    for (;;) {
        if (sendmsg(fd, &m, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT)) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool Waiting(const Queue& q) {
    int n = 0;
    return ioctl(q.sock[0], FIONREAD, &n) == 0 && n > 0;
}

void* Writer(void* arg) {
    Queue& q = *static_cast<Queue*>(arg);
    std::vector<char> buf(sizeof(Header) + kMaxRecordBytes);
    for (;;) {
        const ssize_t n = recv(q.sock[0], buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(sizeof(Header))) break;
        Header h;
        std::memcpy(&h, buf.data(), sizeof h);
        if (h.kind == Kind::Stop) break;
        const std::string_view record(buf.data() + sizeof h, static_cast<std::size_t>(n) - sizeof h);
        {
            std::lock_guard lock(q.mutex);
            if (q.ended) {
                // Taken after the process counted what was left: a
                // child's, which the count could not see.
                if (h.fromChild != 0) AddUnwritten(q, h.lines);
                break;
            }
            q.busy = true;
            if (h.fromChild != 0) q.lines += h.lines;
        }
        if (h.kind == Kind::Job) {
            (*h.job)();
            delete h.job;
        } else if (h.kind == Kind::Record) {
            h.record(record);
        } else if (h.notice != nullptr) {
            h.notice(record, h.dropped);
        }
        std::unique_lock lock(q.mutex);
        q.busy = false;
        q.bytes -= h.bytes;
        q.lines -= h.lines;
        if (Waiting(q)) continue;
        // Caught up: the count of what was dropped goes out now, behind
        // everything that was written.
        if (q.dropped > 0) {
            const unsigned dropped = std::exchange(q.dropped, 0);
            DropNotice notice = std::exchange(q.notice, nullptr);
            q.busy = true;
            q.lines += dropped;
            lock.unlock();
            if (notice) notice(dropped);
            lock.lock();
            q.busy = false;
            q.lines -= dropped;
        }
        q.idle.notify_all();
    }
    std::lock_guard lock(q.mutex);
    q.running = false;
    q.idle.notify_all();
    return nullptr;
}

// Starts the writer, with every signal blocked: a signal meant for the
// program's loop (to end it, to wake a wait) must reach the loop.
bool StartWriter(Queue& q) {
    if (q.sock[0] < 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, q.sock) != 0) return false;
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

void EndAtExit() { EndWrites(); }

// A write the queue does not take: counted, with the notice to tell it by.
bool Drop(Queue& q, DropNotice notice) {
    ++q.dropped;
    if (notice) q.notice = std::move(notice);
    return false;
}

}  // namespace

void SetWriteQueue(std::size_t maxBytes) {
    Queue& q = *TheQueue();
    std::unique_lock lock(q.mutex);
    if (maxBytes > 0) {
        q.unwrittenFolder = SystemPath("/var/lock");
        q.unwrittenPath = UnwrittenPath();
        static const bool registered = (std::atexit(&EndAtExit), true);
        (void)registered;
        q.maxBytes = maxBytes;
        // A child's writes go to its parent's writer.
        if (!q.child && !q.running) StartWriter(q);
        return;
    }
    q.maxBytes = 0;
    if (!q.running) return;
    const pthread_t thread = q.thread;
    lock.unlock();
    Send(q.sock[1], Header{}, {}, true);
    pthread_join(thread, nullptr);
}

bool WriteQueueOn() {
    Queue& q = *TheQueue();
    std::lock_guard lock(q.mutex);
    return q.maxBytes > 0;
}

bool QueueWrite(WriteJob job, std::size_t bytes, DropNotice notice) {
    Queue& q = *TheQueue();
    std::unique_lock lock(q.mutex);
    if (q.maxBytes == 0 || q.child || !q.running) {
        // No writer of this process's (none asked for, none could be
        // started, or a child, whose writes must cross to its parent as
        // records): the caller writes.
        lock.unlock();
        job();
        return true;
    }
    if (q.bytes + bytes > q.maxBytes) return Drop(q, std::move(notice));
    Header h;
    h.kind = Kind::Job;
    h.bytes = bytes;
    h.lines = 1;
    h.job = new WriteJob(std::move(job));
    if (!Send(q.sock[1], h, {})) {
        delete h.job;
        return Drop(q, std::move(notice));
    }
    q.bytes += bytes;
    q.lines += h.lines;
    return true;
}

bool QueueRecord(RecordFn write, std::string_view record, std::size_t bytes, RecordNotice notice,
                 std::string_view noticeRecord, unsigned lines) {
    Queue& q = *TheQueue();
    std::unique_lock lock(q.mutex);
    if (q.maxBytes == 0 || (!q.child && !q.running) || q.sock[1] < 0) {
        lock.unlock();
        write(record);
        return true;
    }
    Header h;
    h.kind = Kind::Record;
    h.record = write;
    h.lines = lines;
    h.fromChild = q.child ? 1 : 0;
    if (!q.child) {
        h.bytes = bytes;
        if (q.bytes + bytes > q.maxBytes || !Send(q.sock[1], h, record)) {
            DropNotice told;
            if (notice != nullptr)
                told = [notice, r = std::string(noticeRecord)](unsigned dropped) { notice(r, dropped); };
            return Drop(q, std::move(told));
        }
        q.bytes += bytes;
        q.lines += lines;
        return true;
    }
    // A child: the count of what it dropped goes first, as soon as there
    // is room again; the parent's writer tells it in its place.
    if (q.dropped > 0) {
        Header n;
        n.kind = Kind::Notice;
        n.notice = q.childNotice;
        n.dropped = q.dropped;
        n.lines = q.dropped;
        n.fromChild = 1;
        if (q.childNotice == nullptr || Send(q.sock[1], n, q.childNoticeRecord)) q.dropped = 0;
    }
    if (q.dropped == 0 && Send(q.sock[1], h, record)) return true;
    ++q.dropped;
    if (notice != nullptr) {
        q.childNotice = notice;
        q.childNoticeRecord.assign(noticeRecord);
    }
    return false;
}

bool DrainWrites(int ms) {
    Queue& q = *TheQueue();
    std::unique_lock lock(q.mutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (q.child) {
        // A child's writes are its parent's writer's once sent; what it
        // dropped is told as soon as there is room.
        while (q.dropped > 0 && q.childNotice != nullptr) {
            Header n;
            n.kind = Kind::Notice;
            n.notice = q.childNotice;
            n.dropped = q.dropped;
            n.lines = q.dropped;
            n.fromChild = 1;
            if (Send(q.sock[1], n, q.childNoticeRecord)) break;
            if (std::chrono::steady_clock::now() >= until) return false;
            lock.unlock();
            usleep(5000);
            lock.lock();
        }
        q.dropped = 0;
        return true;
    }
    // Children's writes are not counted here: the socket is looked at again
    // every few milliseconds.
    while (q.running && (q.bytes > 0 || q.busy || q.dropped > 0 || Waiting(q))) {
        if (std::chrono::steady_clock::now() >= until) return false;
        q.idle.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

void EndWrites() {
    if (DrainWrites(kExitDrainMs)) return;
    Queue& q = *TheQueue();
    std::lock_guard lock(q.mutex);
    unsigned left = std::exchange(q.dropped, 0);
    if (!q.child) {
        left += q.lines;
        // The children's writes the writer has not taken (this process's
        // own are in the count already). Its socket then takes no more: a
        // child's later writes find no room and are counted by the child.
        std::vector<char> buf(sizeof(Header) + kMaxRecordBytes);
        auto takeChildrens = [&] {
            for (;;) {
                const ssize_t n = recv(q.sock[0], buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < static_cast<ssize_t>(sizeof(Header))) return;
                Header h;
                std::memcpy(&h, buf.data(), sizeof h);
                if (h.fromChild != 0) left += h.lines;
            }
        };
        takeChildrens();
        shutdown(q.sock[0], SHUT_RD);
        takeChildrens();
        q.ended = true;
    }
    AddUnwritten(q, left);
}

unsigned TakeUnwritten() {
    const std::string path = UnwrittenPath();
    // Taken whole by a rename: a child of the last run that ends only now
    // starts the file anew, for the start after this one.
    const std::string taken = path + "." + std::to_string(getpid());
    if (std::rename(path.c_str(), taken.c_str()) != 0) return 0;
    std::string text;
    ReadFileAtMost(taken, 4096, &text);
    RemoveFile(taken);
    unsigned long long sum = 0;
    for (const char* p = text.c_str(); *p != '\0';) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end == p) break;
        sum += n;
        p = end;
    }
    return sum > ~0u ? ~0u : static_cast<unsigned>(sum);
}

}  // namespace platform
