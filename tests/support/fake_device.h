#pragma once
// A scriptable device for unit tests of the streaming endpoint: implements
// device/confhub.h, device/frame_source.h and device/qdecoder.h in-process,
// records every call, serves scripted frame reads and query parameters, and
// lets a test fire the registered configuration listeners.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quadcam::fake {

// One answer of FrameSourceRead, served in script order.
struct ScriptedRead {
    int result = 0;                // the return value
    int status = 0;                // descriptor status when result is 0
    int32_t sequence = 0;          // descriptor sequence
    std::vector<uint8_t> picture;  // bytes handed out (exactly this long)
    std::function<void()> before;  // runs when the read arrives, before it is answered
};

struct ReadCall {
    int streamId;
    int mode;
    int32_t sequence;
    bool operator==(const ReadCall&) const = default;
};

inline void PrintTo(const ReadCall& call, std::ostream* os) {
    *os << "{stream " << call.streamId << ", mode " << call.mode << ", sequence " << call.sequence << "}";
}

// Forgets everything: configuration, listeners, calls, scripts, query.
void reset();

// Device configuration as confhub_get sees it (no listener is fired).
void set_config(const std::string& key, const std::string& value);

// Values written with confhub_set, in call order.
const std::vector<std::pair<std::string, std::string>>& config_writes();

// Formatted confhub_printf lines, in call order.
const std::vector<std::string>& log_lines();

// Device calls in order: "FrameSourceInit", "confhub_initial",
// "confhub_listen <key>", "confhub_get <key>", "confhub_set <key>=<value>",
// "qcgireq_parse <selector>", "query_free", "confhub_release",
// "FrameSourceExit" (reads are in reads()).
const std::vector<std::string>& calls();

// Calls every listener registered on key with value, as the bus would on a
// change. Listeners are gone after confhub_release.
void fire(const std::string& key, const std::string& value);

// Appends answers to the read script.
void queue_read(ScriptedRead read);
void queue_picture(int32_t sequence, std::vector<uint8_t> picture, std::function<void()> before = {});
void queue_result(int result);  // no descriptor filled
void queue_status(int status);  // result 0, no picture ready
void queue_not_ready();         // queue_result(-1)

// Runs when a read finds the script empty; the read then answers "not
// ready", or what the action queued. A test raises the stop flag here.
void on_script_end(std::function<void()> action);

// Every FrameSourceRead request, in order.
const std::vector<ReadCall>& reads();

// The query-string parameters qcgireq_parse hands out; nullopt makes it
// return null (the default).
void set_query(std::optional<std::vector<std::pair<std::string, std::string>>> parameters);

// Whether the list handed out has been released (exactly once).
bool query_released();

}  // namespace quadcam::fake
