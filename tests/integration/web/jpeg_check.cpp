/*
 * Decodes a JPEG from memory to its last scanline and reports size, warnings and any fatal error.
 * libjpeg reports through callbacks: warnings are counted, while a fatal error jumps back into
 * decode_jpeg, which returns the message with ok false.
 */
#include "jpeg_check.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace quadcam::webtest {

namespace {

struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit never returns. The cast is valid because pub is the first
// member of JpegErrors.
void on_jpeg_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }

// libjpeg's own message handler counts the warnings it prints; this one
// counts them in silence.
void count_warning(j_common_ptr cinfo, int level) {
    if (level < 0) ++cinfo->err->num_warnings;
}

}  // namespace

Decoded decode_jpeg(std::string_view picture) {
    Decoded result;
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = on_jpeg_error;
    errors.pub.emit_message = count_warning;
    std::vector<unsigned char> row;
    // Must precede every libjpeg call that can fail; an empty picture, for instance, ends up here.
    if (setjmp(errors.jump) != 0) {
        char message[JMSG_LENGTH_MAX];
        errors.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo), message);
        result.error = message;
        jpeg_destroy_decompress(&cinfo);
        return result;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(picture.data()),
                 static_cast<unsigned long>(picture.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // Known only after jpeg_start_decompress: 320 pixels of 3 components take 960 bytes. Each
    // scanline overwrites the last.
    row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    result.ok = true;
    result.width = static_cast<int>(cinfo.output_width);
    result.height = static_cast<int>(cinfo.output_height);
    result.warnings = errors.pub.num_warnings;
    jpeg_destroy_decompress(&cinfo);
    return result;
}

}  // namespace quadcam::webtest
