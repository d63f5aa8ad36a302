// The capture-file reader on arbitrary files. A successful read must yield a
// whole request (every upload in its own private file of valueLength bytes)
// that writes back and reads again unchanged; a failed read must leave an
// empty, unrestored request.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/fuzz_check.h"
#include "request.h"

namespace {

// Pointers to members let snapshot() and the failed-read check walk the same strings; a string
// field left out of this table is compared by neither.
constexpr char* RequestEnv::*kStrings[] = {
    &RequestEnv::serverSoftware, &RequestEnv::serverName,     &RequestEnv::gatewayInterface,
    &RequestEnv::serverProtocol, &RequestEnv::serverPort,     &RequestEnv::requestMethod,
    &RequestEnv::pathInfo,       &RequestEnv::pathTranslated, &RequestEnv::scriptName,
    &RequestEnv::queryString,    &RequestEnv::remoteHost,     &RequestEnv::remoteAddr,
    &RequestEnv::authType,       &RequestEnv::remoteUser,     &RequestEnv::remoteIdent,
    &RequestEnv::contentType,    &RequestEnv::httpAccept,     &RequestEnv::httpUserAgent,
    &RequestEnv::httpReferer,    &RequestEnv::httpCookie,
};

struct Entry {
    std::string name, value, fileName, contentType, data;
    int32_t valueLength;
    // Keeps an upload whose file is empty distinct from a plain field, since data is empty for
    // both.
    bool upload;
    bool operator==(const Entry&) const = default;
};

// The request as the capture file can carry it: strings up to their first
// NUL, uploads by their bytes rather than their file names.
struct Request {
    std::vector<std::string> strings;
    int32_t contentLength;
    std::vector<Entry> entries;
    bool operator==(const Request&) const = default;
};

// A file that cannot be opened gives the same empty string as an empty one, so existence has to be
// checked elsewhere, as check_entry_list does with stat.
std::string file_bytes(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Copies everything, upload bytes included, so the result stays comparable after requestEnv is
// filled again. Each string must be non-null, because std::string is built straight from the
// pointer.
Request snapshot() {
    Request request;
    for (auto field : kStrings) request.strings.emplace_back(requestEnv.*field);
    request.contentLength = requestEnv.contentLength;
    for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
        bool upload = e->tempFileName[0] != '\0';
        request.entries.push_back({e->name, e->value, e->fileName, e->contentType,
                                   upload ? file_bytes(e->tempFileName) : std::string(), e->valueLength,
                                   upload});
    }
    return request;
}

// Mode "wb" truncates, so a short input leaves no tail of a longer earlier one. Size 0 passes too:
// fwrite returns 0.
void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps parallel fuzzing processes off each other's files.
    static const std::string base = "/tmp/quadcam-fuzz-capture-" + std::to_string(::getpid());
    static const std::string input = base + ".in";
    static const std::string output = base + ".out";
    // The static initializer runs the environment capture once per process, ahead of the first
    // read.
    static const bool ready = (req_capture_environment(), true);
    (void)ready;

    write_file(input, data, size);
    CaptureResult result = req_capture_read(input.c_str());
    if (result != CAPTURE_OK) {
        FUZZ_CHECK(result == CAPTURE_IO || result == CAPTURE_NO_MEMORY || result == CAPTURE_WRONG_VERSION);
        FUZZ_CHECK(requestEnv.entries == nullptr && !requestEnv.restored);
        for (auto field : kStrings) FUZZ_CHECK(requestEnv.*field != nullptr);
        ::unlink(input.c_str());
        return 0;
    }
    FUZZ_CHECK(requestEnv.restored);
    // False skips the rules for decoded entries: a restored upload may carry a value.
    quadcam::fuzz::check_entry_list(false);
    Request first = snapshot();

    FUZZ_CHECK(req_capture_write(output.c_str()) == CAPTURE_OK);
    // Reads with the first entries still in place; entries piling up would make the snapshots
    // differ.
    FUZZ_CHECK(req_capture_read(output.c_str()) == CAPTURE_OK);
    FUZZ_CHECK(snapshot() == first);
    // Must follow the last snapshot, which still opens the upload files deleted here.
    quadcam::fuzz::release_and_check();
    ::unlink(input.c_str());
    ::unlink(output.c_str());
    return 0;
}
