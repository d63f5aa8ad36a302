#include "simulate_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace quadcam::sim {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return;
// we jump back to the encode call instead of letting it end the process.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    errors->pub.format_message(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void on_jpeg_message(j_common_ptr, int) {}

// The encoder's own SOI lands right before the segments, where the prefix's
// fill bytes then overwrite it.
constexpr size_t kEncoderStart = kMaxPrefixBytes - 2;

// A libjpeg destination that writes into the encoder's vector from
// kEncoderStart on and grows it when full; the vector only ever grows, so a
// steady stream of pictures allocates nothing.
struct Destination {
    jpeg_destination_mgr pub;
    std::vector<uint8_t>* buffer;
    size_t end;

    static void init(j_compress_ptr cinfo) {
        auto* self = reinterpret_cast<Destination*>(cinfo->dest);
        self->pub.next_output_byte = self->buffer->data() + kEncoderStart;
        self->pub.free_in_buffer = self->buffer->size() - kEncoderStart;
    }

    static boolean grow(j_compress_ptr cinfo) {
        auto* self = reinterpret_cast<Destination*>(cinfo->dest);
        // libjpeg hands over a full buffer here, whatever free_in_buffer says.
        size_t used = self->buffer->size();
        self->buffer->resize(used * 2);
        self->pub.next_output_byte = self->buffer->data() + used;
        self->pub.free_in_buffer = self->buffer->size() - used;
        return TRUE;
    }

    static void term(j_compress_ptr cinfo) {
        auto* self = reinterpret_cast<Destination*>(cinfo->dest);
        self->end = self->buffer->size() - self->pub.free_in_buffer;
    }
};

}  // namespace

// The compressor points at its error manager and destination, so the three
// live and die together.
struct PictureEncoder::Codec {
    jpeg_compress_struct cinfo{};
    ErrorManager errors{};
    Destination destination{};
};

size_t write_prefix(const PictureTag& tag, uint8_t* prefix) {
    const int length = tag.motion ? kMotionSegmentLength : kStillSegmentLength;
    uint8_t* p = prefix;
    *p++ = 0xFF;
    *p++ = 0xD8;
    *p++ = 0xFF;
    *p++ = 0xE2;
    *p++ = static_cast<uint8_t>(length >> 8);
    *p++ = static_cast<uint8_t>(length & 0xFF);
    uint8_t* payload = p;
    std::memset(payload, 0, length - 2);
    payload[0] = 'Q';
    payload[1] = 'C';
    payload[2] = static_cast<uint8_t>(tag.camera);
    payload[3] = tag.motion ? 1 : 0;
    for (int i = 0; i < 3; ++i) payload[4 + i] = static_cast<uint8_t>(tag.frameNumber >> (16 - 8 * i));
    p += length - 2;
    *p++ = 0xFF;
    *p++ = 0xFF;
    return static_cast<size_t>(p - prefix);
}

size_t jpeg_stream_size(std::span<const uint8_t> data) {
    const size_t n = data.size();
    if (n < 2) return 0;
    if (data[0] != 0xFF || data[1] != 0xD8) return SIZE_MAX;
    size_t pos = 2;
    while (true) {
        if (pos + 1 >= n) return 0;
        if (data[pos] != 0xFF) return SIZE_MAX;
        while (data[pos + 1] == 0xFF) {  // fill bytes before a marker
            if (++pos + 1 >= n) return 0;
        }
        const uint8_t marker = data[pos + 1];
        if (marker == 0xD9) return pos + 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
            pos += 2;
            continue;
        }
        if (marker == 0x00 || marker == 0xD8) return SIZE_MAX;
        if (pos + 3 >= n) return 0;
        const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
        if (length < 2) return SIZE_MAX;
        pos += 2 + length;
        if (marker != 0xDA) continue;
        // Entropy-coded data after a scan header: FF is stuffed as FF 00 and
        // restart markers sit inside; any other marker ends the scan.
        while (true) {
            if (pos + 1 >= n) return 0;
            if (data[pos] != 0xFF) {
                ++pos;
                continue;
            }
            const uint8_t next = data[pos + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                pos += 2;
            } else if (next == 0xFF) {
                ++pos;
            } else {
                break;
            }
        }
    }
}

PictureEncoder::PictureEncoder() : buffer_(256 * 1024), codec_(std::make_unique<Codec>()) {
    jpeg_compress_struct* cinfo = &codec_->cinfo;
    jpeg_error_mgr* errors = &codec_->errors.pub;
    cinfo->err = jpeg_std_error(errors);
    errors->error_exit = on_jpeg_error;
    errors->emit_message = on_jpeg_message;
    jpeg_create_compress(cinfo);
    Destination& destination = codec_->destination;
    destination.pub.init_destination = Destination::init;
    destination.pub.empty_output_buffer = Destination::grow;
    destination.pub.term_destination = Destination::term;
    destination.buffer = &buffer_;
    cinfo->dest = &destination.pub;
}

PictureEncoder::~PictureEncoder() { jpeg_destroy_compress(&codec_->cinfo); }

std::span<const uint8_t> PictureEncoder::encode(const uint8_t* rgb, int width, int height, int quality,
                                                const PictureTag& tag, std::string* error) {
    jpeg_compress_struct* const cinfo = &codec_->cinfo;
    ErrorManager* const errors = &codec_->errors;
    if (setjmp(errors->jump) != 0) {
        jpeg_abort_compress(cinfo);
        if (error) *error = errors->message;
        return {};
    }
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    const size_t stride = static_cast<size_t>(width) * 3;
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + stride * cinfo->next_scanline);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);

    uint8_t prefix[kMaxPrefixBytes];
    const size_t prefixBytes = write_prefix(tag, prefix);
    const size_t start = kMaxPrefixBytes - prefixBytes;
    std::memcpy(buffer_.data() + start, prefix, prefixBytes);
    return {buffer_.data() + start, codec_->destination.end - start};
}

std::span<const uint8_t> PictureEncoder::frame(std::span<const uint8_t> jpeg, const PictureTag& tag) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF) return {};
    if (buffer_.size() < kEncoderStart + jpeg.size()) buffer_.resize(kEncoderStart + jpeg.size());
    std::memcpy(buffer_.data() + kEncoderStart, jpeg.data(), jpeg.size());
    uint8_t prefix[kMaxPrefixBytes];
    const size_t prefixBytes = write_prefix(tag, prefix);
    const size_t start = kMaxPrefixBytes - prefixBytes;
    std::memcpy(buffer_.data() + start, prefix, prefixBytes);
    return {buffer_.data() + start, kEncoderStart + jpeg.size() - start};
}

}  // namespace quadcam::sim
