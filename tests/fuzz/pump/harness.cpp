// The frame pump on fuzzed pictures from a scripted device, its output
// compared byte for byte with a model of the multipart parts. Input:
//   1 byte   flags: bit 0 sei pass-through, bit 1 motion-only at start,
//            bits 2-4 the channel (0, 1, 2, 3, 4, 9, -1, 0)
//   then records of 1 kind byte and, for a picture, a 2-byte little-endian
//   size and that many bytes (cut at the end of the input). Kind % 4:
//   0 or 1 a picture, 2 a picture that switches the motion mode before it
//   is read, 3 an overwritten read.
// Every picture is handed out in a buffer of exactly its size, so that a
// read beyond it is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/fuzz_check.h"
#include "fake_device.h"
#include "frame_source.h"
#include "pump.h"
#include "stream.h"

namespace {

namespace fake = quadcam::fake;

constexpr int32_t kChannels[8] = {0, 1, 2, 3, 4, 9, -1, 0};

struct Model {
    bool rotation;
    bool sei;
    bool motion;
    int channelIndex;
    std::string out;

    void picture(const std::vector<uint8_t>& bytes) {
        std::string head = "\r\n--fbdr\r\nContent-Type: ";
        std::string tag = rotation ? "ETag: Channel=" + std::to_string(channelIndex + 1) + "\r\n" : "";
        const size_t size = bytes.size();
        const auto* data = reinterpret_cast<const char*>(bytes.data());
        unsigned length = size >= 6 ? (bytes[4] << 8 | bytes[5]) : 0;
        if (size >= 6 && length == 9 && motion) {
            out += head + "text/plain\r\n" + tag + "\r\nno motion";
        } else {
            out += head + "image/jpeg\r\n" + tag + "\r\n";
            bool segment = size >= 6 && bytes[2] == 0xFF && bytes[3] == 0xE2 && length != 0;
            // A segment that claims to run past the picture is not cut.
            if (!sei && segment && length + 6 <= size) {
                out.append(data, 2);
                out.append(data + length + 6, size - length - 6);
            } else {
                out.append(data, size);
            }
        }
        if (rotation) channelIndex = (channelIndex + 1) % 4;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fake::reset();
    const int32_t channel = kChannels[(data[0] >> 2) & 7];
    const bool sei = data[0] & 1;
    motionOnly.store((data[0] & 2) != 0);
    stopRequested.store(false);
    const bool rotation = channel == 0;
    const int startIndex = channel >= 1 && channel <= 4 ? channel - 1 : 0;
    Model model{rotation, sei, motionOnly.load(), startIndex, {}};

    int32_t sequence = 0;
    for (size_t at = 1; at < size;) {
        uint8_t kind = data[at++] % 4;
        if (kind == 3) {
            fake::queue_result(kFrameOverwritten);
            continue;
        }
        uint16_t pictureSize = 0;
        if (at + 2 <= size) std::memcpy(&pictureSize, data + at, 2);
        at += 2;
        size_t available = at < size ? size - at : 0;
        std::vector<uint8_t> picture(data + (at < size ? at : size),
                                     data + (at < size ? at : size) + std::min<size_t>(pictureSize, available));
        at += picture.size();
        std::function<void()> before;
        if (kind == 2) {
            model.motion = !model.motion;
            const bool next = model.motion;
            before = [next] { motionOnly.store(next); };
        }
        model.picture(picture);
        fake::queue_picture(sequence++, std::move(picture), std::move(before));
    }
    // The last read stops the stream without the pause of an empty script.
    fake::ScriptedRead last;
    last.result = kFrameOverwritten;
    last.before = [] { stopRequested.store(true); };
    fake::queue_read(std::move(last));

    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    FUZZ_CHECK(out != nullptr);
    quadcam::stream::PumpStart start;
    start.channel = channel;
    start.seiPassThrough = sei;
    start.streamId = channel >= 1 && channel <= 4 ? 3 * (channel - 1) + 2 : 2;
    start.channelIndex = startIndex;
    quadcam::stream::pump_frames(out, start);
    std::fclose(out);
    FUZZ_CHECK(std::string(buffer, length) == model.out);
    std::free(buffer);
    return 0;
}
