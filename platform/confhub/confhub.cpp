// Configuration bus stand-in: the store lives in the device directory (see
// config_store.h), change notification comes from inotify on that directory,
// and the diagnostic log is an append-only file beside it, bounded by
// rotation (see log_store.h).
#include "confhub.h"

#include "confhub/log_writer.h"
#include "quadcam/platform/config_store.h"
#include "quadcam/platform/device_dir.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using quadcam::ConfigMap;
using quadcam::UniqueFd;

struct Listener {
    std::string key;
    confhub_listener callback;
    std::optional<std::string> lastValue;  // as seen when registered or last notified
};

// The watcher thread and the descriptors it waits on. Owned by the bus, or by
// the thread itself when a callback released the bus from that very thread.
// A plain POSIX thread: a std::thread frees its start record on the new
// thread, and that first free sets up a malloc arena for the thread (an
// address-space reservation and two unmaps) in every process, even one whose
// watcher never sees a change.
struct Watcher {
    pthread_t thread{};
    UniqueFd inotify;
    UniqueFd wake;
    std::string dir;
    std::atomic<bool> stop{false};
    std::atomic<bool> ownsItself{false};
};

// Which store file a load saw: replaced (a new inode), resized or written
// since shows in one of these.
struct StoreIdentity {
    std::string dir;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const StoreIdentity& other) const {
        return dir == other.dir && present == other.present && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The store as this process read it last, for reading it again only when its
// file has changed. Guarded by the bus's mutex.
struct StoreCache {
    ConfigMap config;
    StoreIdentity from;
    bool valid = false;
};

struct Bus {
    std::mutex mutex;
    std::string dir;
    bool dirReady = false;
    quadcam::LogWriter log;
    std::vector<Listener> listeners;
    Watcher* watcher = nullptr;
    std::string refusalReported;  // the last refusal written to stderr
};

// Never destroyed: a watcher thread may still be winding down at exit.
Bus& bus() {
    static Bus* instance = new Bus;
    return *instance;
}

// Resolves (once per attach) and checks the device directory. Caller holds
// the mutex. A refused directory is checked again by every call, but
// reported on stderr (which a web server sends to its error log, never to
// the client) once per process: again only when the reason changes.
bool resolve_dir_locked(Bus& b) {
    if (b.dirReady) return true;
    std::string error;
    if (!quadcam::ensure_device_dir(&error)) {
        if (error != b.refusalReported) {
            std::fprintf(stderr, "confhub: %s\n", error.c_str());
            b.refusalReported = std::move(error);
        }
        return false;
    }
    b.dir = quadcam::device_dir();
    b.dirReady = true;
    return true;
}

std::optional<std::string> current_dir() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (!resolve_dir_locked(b)) return std::nullopt;
    return b.dir;
}

StoreIdentity store_identity(const std::string& dir) {
    StoreIdentity id;
    id.dir = dir;
    struct stat info {};
    const std::string path = dir + "/" + quadcam::kConfigFileName;
    if (::stat(path.c_str(), &info) != 0) return id;
    id.present = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.size = info.st_size;
    id.modified = info.st_mtim;
    id.changed = info.st_ctim;
    return id;
}

// A file whose last change is this recent may be rewritten in place within
// the same tick of a coarse file-system clock, leaving its times as they
// were: it is read afresh every time.
constexpr int64_t kSettledNanos = 200'000'000;

bool settled(const StoreIdentity& id, const timespec& now) {
    if (!id.present) return true;
    const int64_t age = (int64_t{now.tv_sec} - id.changed.tv_sec) * 1'000'000'000 +
                        (now.tv_nsec - id.changed.tv_nsec);
    return age >= kSettledNanos;
}

StoreCache& store_cache() {
    static StoreCache* cache = new StoreCache;
    return *cache;
}

// The store of the bus's directory. Caller holds the mutex. Read again only
// when its file is not the one read last (one stat), so the listeners a
// process registers one after another and its first reads share one read.
// Null when it cannot be read.
const ConfigMap* store_locked(Bus& b) {
    StoreCache& cache = store_cache();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const StoreIdentity id = store_identity(b.dir);
    if (cache.valid && id == cache.from) return &cache.config;
    // Identified before it is read: a store replaced in between is read
    // again next time. Not valid while it is read, in case the read throws.
    cache.valid = false;
    std::string error;
    cache.valid = quadcam::config_load(b.dir, &cache.config, &error) && settled(id, now);
    cache.from = id;
    return error.empty() ? &cache.config : nullptr;
}

// True when the batch of inotify events read from fd touches the store.
bool store_changed(int fd) {
    alignas(inotify_event) char events[4096];
    bool changed = false;
    while (true) {
        ssize_t n = ::read(fd, events, sizeof events);
        if (n <= 0) return changed;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_Q_OVERFLOW) ||
                (event->len > 0 && std::strcmp(event->name, quadcam::kConfigFileName) == 0)) {
                changed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

struct Due {
    confhub_listener callback;
    std::string key;
    std::string value;
};

// Compares the store with what each listener saw last and collects the calls
// to make. Listeners are updated under the mutex; the calls happen outside it
// so that a callback may use the bus.
std::vector<Due> collect_changes(const ConfigMap& config) {
    std::vector<Due> due;
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    for (Listener& listener : b.listeners) {
        auto found = config.find(listener.key);
        if (found == config.end() || listener.lastValue == found->second) continue;
        listener.lastValue = found->second;
        due.push_back({listener.callback, listener.key, found->second});
    }
    return due;
}

void watch_loop(Watcher* w) {
    pollfd fds[2] = {{w->inotify.get(), POLLIN, 0}, {w->wake.get(), POLLIN, 0}};
    while (!w->stop.load(std::memory_order_acquire)) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents || w->stop.load(std::memory_order_acquire)) break;
        if (!store_changed(w->inotify.get())) continue;
        try {
            ConfigMap config;
            std::string error;
            if (!quadcam::config_load(w->dir, &config, &error)) continue;
            for (const Due& call : collect_changes(config)) {
                if (w->stop.load(std::memory_order_acquire)) break;
                call.callback(call.key.c_str(), call.value.c_str());
            }
        } catch (const std::bad_alloc&) {
            // Out of memory: this change is missed; the next one is compared afresh.
        }
    }
    if (w->ownsItself.load(std::memory_order_acquire)) delete w;
}

void* watch_entry(void* watcher) {
    watch_loop(static_cast<Watcher*>(watcher));
    return nullptr;
}

// Starts the watcher on dir. Caller holds the mutex. Null on failure.
Watcher* start_watcher(const std::string& dir) {
    auto w = std::make_unique<Watcher>();
    w->dir = dir;
    w->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    w->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!w->inotify.valid() || !w->wake.valid()) return nullptr;
    // Writers rename a finished temporary file over the store; IN_CLOSE_WRITE
    // also catches a store rewritten in place by hand.
    if (::inotify_add_watch(w->inotify.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        return nullptr;
    }
    Watcher* raw = w.get();
    if (::pthread_create(&raw->thread, nullptr, watch_entry, raw) != 0) return nullptr;
    return w.release();
}

void stop_watcher(Watcher* w) {
    w->stop.store(true, std::memory_order_release);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(w->wake.get(), &one, sizeof one);
    if (::pthread_equal(w->thread, ::pthread_self())) {
        // Released from inside a callback: the thread ends after it returns.
        w->ownsItself.store(true, std::memory_order_release);
        ::pthread_detach(w->thread);
        return;
    }
    ::pthread_join(w->thread, nullptr);
    delete w;
}

// Writes text as one line: a trailing newline is dropped and the line's own
// newline added; other control bytes are escaped so that a logged value can
// neither split a line nor forge one.
void append_escaped(std::string* line, std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    for (unsigned char c : text) {
        if (c == '\n') {
            line->append("\\n");
        } else if (c == '\r') {
            line->append("\\r");
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            line->append(escaped);
        } else {
            line->push_back(static_cast<char>(c));
        }
    }
    line->push_back('\n');
}

// The UTC date and time are worked out here rather than with gmtime_r and
// strftime: those set up the C library's time zone on first use, which reads
// /etc/localtime in every process that logs a line.
std::string log_prefix() {
    using namespace std::chrono;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const sys_seconds at{seconds{now.tv_sec}};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03ldZ [%ld] ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                  now.tv_nsec / 1000000L, static_cast<long>(::getpid()));
    return stamp;
}

int write_log_line(const std::string& line) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (!resolve_dir_locked(b)) return -1;
    return b.log.append(b.dir, line) ? 0 : -1;
}

}  // namespace

extern "C" {

// Attaches to the bus of the device directory named by QUADCAM_DEVICE_DIR
// (read afresh here), creating the directory when missing. Returns 0, or -1
// when the directory is refused or cannot be made (a reason goes to stderr).
int confhub_initial(void) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    b.dirReady = false;
    b.log.close();
    return resolve_dir_locked(b) ? 0 : -1;
}

// Copies the value of key into buffer, truncated to capacity - 1 bytes and
// terminated. Returns 0 when the key has a value; -1 when it has none, the key
// is malformed or the store cannot be read (buffer untouched then).
int confhub_get(const char* key, char* buffer, int capacity) {
    if (!key || !buffer || !quadcam::config_key_valid(key)) return -1;
    try {
        Bus& b = bus();
        std::lock_guard lock(b.mutex);
        if (!resolve_dir_locked(b)) return -1;
        const ConfigMap* config = store_locked(b);
        if (!config) return -1;
        auto found = config->find(std::string_view(key));
        if (found == config->end()) return -1;
        if (capacity > 0) {
            size_t n = std::min(found->second.size(), static_cast<size_t>(capacity) - 1);
            std::memcpy(buffer, found->second.data(), n);
            buffer[n] = '\0';
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Stores value under key for every process of the device. Returns 0; -1 for a
// malformed key, a value with CR or LF, or a store that cannot be written.
int confhub_set(const char* key, const char* value) {
    if (!key || !value || !quadcam::config_key_valid(key) || !quadcam::config_value_valid(value)) {
        return -1;
    }
    try {
        auto dir = current_dir();
        if (!dir) return -1;
        std::string error;
        return quadcam::config_store(*dir, key, value, &error) ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Registers listener for changes of key's value, made by any process after
// this call; the first registration starts the watcher thread that makes the
// calls. Returns 0, or -1 for a malformed key, a null listener or a watcher
// that cannot be started.
int confhub_listen(const char* key, confhub_listener listener) {
    if (!key || !listener || !quadcam::config_key_valid(key)) return -1;
    try {
        Bus& b = bus();
        std::lock_guard lock(b.mutex);
        if (!resolve_dir_locked(b)) return -1;
        // The watch exists before the baseline is read, so no change made
        // after this call can slip between the two.
        if (!b.watcher && !(b.watcher = start_watcher(b.dir))) return -1;
        std::optional<std::string> baseline;
        if (const ConfigMap* config = store_locked(b)) {
            auto found = config->find(std::string_view(key));
            if (found != config->end()) baseline = found->second;
        }
        b.listeners.push_back({key, listener, std::move(baseline)});
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

// Appends the formatted message to the device's log as one line, prefixed
// with a UTC timestamp and the process id; past 256 KiB the log is rotated
// to log.1. Returns 0, or -1 when the line cannot be written whole.
int confhub_printf(const char* format, ...) {
    if (!format) return -1;
    try {
        char fixed[1024];
        va_list args;
        va_start(args, format);
        int needed = std::vsnprintf(fixed, sizeof fixed, format, args);
        va_end(args);
        if (needed < 0) return -1;
        std::string message;
        if (static_cast<size_t>(needed) < sizeof fixed) {
            message.assign(fixed, static_cast<size_t>(needed));
        } else {
            message.resize(static_cast<size_t>(needed) + 1);
            va_start(args, format);
            std::vsnprintf(message.data(), message.size(), format, args);
            va_end(args);
            message.pop_back();
        }
        std::string line = log_prefix();
        append_escaped(&line, message);
        return write_log_line(line);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Detaches: forgets every listener, stops and joins the watcher thread (no
// callback runs once this returns, except the one calling it), closes the log.
// Safe without a prior confhub_initial and when called again.
void confhub_release(void) {
    Bus& b = bus();
    Watcher* watcher = nullptr;
    {
        std::lock_guard lock(b.mutex);
        b.listeners.clear();
        watcher = std::exchange(b.watcher, nullptr);
        b.log.close();
        b.dirReady = false;
    }
    if (watcher) stop_watcher(watcher);
}

}  // extern "C"
