/*
 * Answers the device calls inside the test process from one shared Device. The quadcam::fake
 * functions load it with configuration, scripted reads and a query; the extern "C" functions serve
 * those and record how they were called. Reads consume the script from the front, and a listener
 * runs only when a test fires it. The state lasts until reset(), and nothing here takes a lock, so
 * the calls must come from one thread at a time.
 */
#include "fake_device.h"

#include <endian.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "confhub.h"
#include "frame_source.h"
#include "qdecoder.h"

namespace quadcam::fake {
namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

struct Device {
    std::map<std::string, std::string> config;
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> log;
    std::vector<std::string> calls;
    std::multimap<std::string, confhub_listener> listeners;
    std::deque<ScriptedRead> script;
    std::function<void()> scriptEnd;
    std::vector<ReadCall> reads;
    // The picture of the last read, exactly as long as it is, so that a
    // sanitizer sees any byte read past it; replaced by the next read.
    std::unique_ptr<uint8_t[]> served;
    // An engaged but empty list still makes qcgireq_parse return a list, one without entries; only
    // nullopt gives null.
    std::optional<Parameters> query;
    int queryReleases = 0;
};

// Allocated on first use and never deleted, so the state can still be used while other static
// objects are being destroyed.
Device& device() {
    static Device* instance = new Device;
    return *instance;
}

// list.impl points back to the whole FakeList, which is how the two callbacks find the parameters
// from the bare qcgi_list they are given.
struct FakeList {
    qcgi_list list;
    Parameters parameters;
};

// reserved[0] holds the index of the next parameter to look at, so a cursor must start with it
// null. With parameters a, b, a and filter "a", the first call returns index 0 and stores 1, the
// second skips b and stores 3, and the third returns 0.
int list_getnext(qcgi_list* list, qcgi_cursor* cursor, const char* filter, int copy) {
    auto* fake = static_cast<FakeList*>(list->impl);
    auto position = reinterpret_cast<std::uintptr_t>(cursor->reserved[0]);
    while (position < fake->parameters.size()) {
        const auto& [name, value] = fake->parameters[position++];
        cursor->reserved[0] = reinterpret_cast<void*>(position);
        if (filter != nullptr && name != filter) continue;
        // Copied strings come from strdup and are the caller's to free; uncopied ones point into
        // the FakeList and end with list_free.
        if (copy != 0) {
            cursor->name = strdup(name.c_str());
            cursor->value = strdup(value.c_str());
        } else {
            cursor->name = const_cast<char*>(name.c_str());
            cursor->value = const_cast<char*>(value.c_str());
        }
        return 1;
    }
    return 0;
}

void list_free(qcgi_list* list) {
    device().calls.push_back("query_free");
    ++device().queryReleases;
    delete static_cast<FakeList*>(list->impl);
}

// Copies bytes instead of storing through a uint32_t pointer, so the offset need not be aligned;
// htole32 keeps the layout little-endian on any host.
void write_le32(void* descriptor, int offset, uint32_t value) {
    uint32_t word = htole32(value);
    std::memcpy(static_cast<unsigned char*>(descriptor) + offset, &word, sizeof word);
}

}  // namespace

// Assigns into the same object, so references from calls() or reads() stay bound and then show
// empty records.
void reset() { device() = Device{}; }

void set_config(const std::string& key, const std::string& value) { device().config[key] = value; }

const std::vector<std::pair<std::string, std::string>>& config_writes() { return device().writes; }

const std::vector<std::string>& log_lines() { return device().log; }

const std::vector<std::string>& calls() { return device().calls; }

void fire(const std::string& key, const std::string& value) {
    auto [first, last] = device().listeners.equal_range(key);
    // Copied first because a listener may itself call confhub_listen or confhub_release, which
    // change the map being walked.
    std::vector<confhub_listener> targets;
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
    for (auto listener : targets) listener(key.c_str(), value.c_str());
}

void queue_read(ScriptedRead read) { device().script.push_back(std::move(read)); }

void queue_picture(int32_t sequence, std::vector<uint8_t> picture, std::function<void()> before) {
    ScriptedRead read;
    read.sequence = sequence;
    read.picture = std::move(picture);
    read.before = std::move(before);
    queue_read(std::move(read));
}

void queue_result(int result) {
    ScriptedRead read;
    read.result = result;
    queue_read(std::move(read));
}

void queue_status(int status) {
    ScriptedRead read;
    read.status = status;
    queue_read(std::move(read));
}

// Uses up a script entry, so unlike an empty script it does not run the script-end action.
void queue_not_ready() { queue_result(-1); }

void on_script_end(std::function<void()> action) { device().scriptEnd = std::move(action); }

const std::vector<ReadCall>& reads() { return device().reads; }

void set_query(std::optional<Parameters> parameters) { device().query = std::move(parameters); }

// False again after a second release; the count restarts only with reset().
bool query_released() { return device().queryReleases == 1; }

}  // namespace quadcam::fake

using namespace quadcam::fake;

extern "C" {

int confhub_initial(void) {
    device().calls.push_back("confhub_initial");
    return 0;
}

int confhub_get(const char* key, char* buffer, int capacity) {
    device().calls.push_back(std::string("confhub_get ") + key);
    auto found = device().config.find(key);
    if (found == device().config.end() || capacity < 1) return -1;
    // Cuts the value to leave room for the terminator and still returns 0: "12345" with capacity 4
    // gives "123".
    std::size_t length = std::min(found->second.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(buffer, found->second.data(), length);
    buffer[length] = '\0';
    return 0;
}

int confhub_set(const char* key, const char* value) {
    device().calls.push_back(std::string("confhub_set ") + key + "=" + value);
    device().writes.emplace_back(key, value);
    // Later confhub_get calls see the new value, but no listener runs.
    device().config[key] = value;
    return 0;
}

int confhub_listen(const char* key, confhub_listener listener) {
    device().calls.push_back(std::string("confhub_listen ") + key);
    device().listeners.emplace(key, listener);
    return 0;
}

int confhub_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it works on a copy and the formatting pass
    // gets the original.
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string line(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, args);
    va_end(args);
    device().log.push_back(std::move(line));
    return 0;
}

void confhub_release(void) {
    device().calls.push_back("confhub_release");
    // Only the listeners go; the records and the configuration stay for the test to inspect.
    device().listeners.clear();
}

int FrameSourceInit(void) {
    device().calls.push_back("FrameSourceInit");
    return 0;
}

int FrameSourceRead(int streamId, int mode, int32_t sequence, void* descriptor) {
    auto& state = device();
    state.reads.push_back({streamId, mode, sequence});
    // The previous picture is freed even when this read fails, so a pointer from an earlier
    // descriptor ends here.
    state.served.reset();
    if (state.script.empty() && state.scriptEnd) state.scriptEnd();
    // Checked again because the script-end action may have queued an answer.
    if (state.script.empty()) return -1;
    ScriptedRead read = std::move(state.script.front());
    // Taken off the script before its hook runs, so the hook can queue further reads.
    state.script.pop_front();
    if (read.before) read.before();
    if (read.result != 0) return read.result;
    state.served = std::make_unique<uint8_t[]>(read.picture.size());
    if (!read.picture.empty()) std::memcpy(state.served.get(), read.picture.data(), read.picture.size());
    const uint8_t* data = state.served.get();
    write_le32(descriptor, kFrameDescStatusOffset, static_cast<uint32_t>(read.status));
    write_le32(descriptor, kFrameDescSequenceOffset, static_cast<uint32_t>(read.sequence));
    write_le32(descriptor, kFrameDescSizeOffset, static_cast<uint32_t>(read.picture.size()));
    // The descriptor receives the pointer itself, in the host's own byte order, not the picture's
    // bytes.
    std::memcpy(static_cast<unsigned char*>(descriptor) + kFrameDescDataOffset, &data, sizeof data);
    return 0;
}

void FrameSourceExit(void) { device().calls.push_back("FrameSourceExit"); }

qcgi_list* qcgireq_parse(qcgi_list* list, int selector) {
    device().calls.push_back("qcgireq_parse " + std::to_string(selector));
    if (list != nullptr || !device().query) return nullptr;
    // Each call copies the query into a new FakeList, which lives until its list_free callback is
    // called.
    auto* fake = new FakeList{{list_getnext, list_free, nullptr}, *device().query};
    fake->list.impl = fake;
    return &fake->list;
}

}  // extern "C"
