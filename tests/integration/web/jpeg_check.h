#pragma once
// Whole-picture decoding with libjpeg-turbo, as a browser decodes a part.

#include <string>
#include <string_view>

namespace quadcam::webtest {

// What libjpeg-turbo makes of a picture.
struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    long warnings = 0;  // libjpeg's count of corrupt-data warnings
    std::string error;
};

// Decodes every scanline; warnings are counted, not printed.
Decoded decode_jpeg(std::string_view picture);

}  // namespace quadcam::webtest
