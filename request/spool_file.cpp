// The private temporary files of uploads.
#include "spool_file.h"

#include <cstring>

#include "request.h"

namespace {

constexpr char kDirectory[] = "/tmp";
constexpr char kTemplate[] = "cgicXXXXXX";
static_assert(sizeof kDirectory + sizeof kTemplate == kTempPathBytes, "directory, '/', template and terminator");

}  // namespace

quadcam::TempFile req_spool_file() { return quadcam::TempFile::create(kDirectory, kTemplate); }

int req_make_temp_file(char* path) {
    quadcam::TempFile file = req_spool_file();
    if (!file.valid()) return PARSE_IO;
    std::memcpy(path, file.path(), kTempPathBytes);
    // The caller opens the file by its path when it needs it.
    (void)file.close();
    file.keep();
    return PARSE_OK;
}
