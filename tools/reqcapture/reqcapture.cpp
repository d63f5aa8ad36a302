// reqcapture: saves the request of its own CGI environment and standard input
// to a capture file, or shows a capture file's request as JSON (the same
// document show_request.cgi gives for ?format=json).
//
//   reqcapture save FILE   (run with the CGI variables set and the body on stdin)
//   reqcapture show FILE
//
// A command-line tool for the people testing a CGI program: FILE comes from
// its own command line only, never from a request.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "request.h"
#include "request_view.h"

namespace {

constexpr int kUsageStatus = 2;

const char* capture_failure(CaptureResult result) {
    switch (result) {
        case CAPTURE_IO: return "cannot be opened, read or written";
        case CAPTURE_NO_MEMORY: return "has an entry cut short, or memory ran out";
        case CAPTURE_WRONG_VERSION: return "is not a CGIC2.0 capture file";
        case CAPTURE_OK: break;
    }
    return "failed";
}

int report(const char* path, CaptureResult result) {
    if (result == CAPTURE_OK) return 0;
    std::fprintf(stderr, "reqcapture: %s %s\n", path, capture_failure(result));
    return 1;
}

// The endpoint of "save": the request is decoded by now.
int save(int, char** argv) { return report(argv[2], req_capture_write(argv[2])); }

int show(const char* path) {
    req_capture_environment();
    CaptureResult result = req_capture_read(path);
    if (result != CAPTURE_OK) return report(path, result);
    int status = 0;
    try {
        std::string json = quadcam::examples::request_json();
        if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0)
            status = 1;
    } catch (const std::exception&) {
        std::fprintf(stderr, "reqcapture: out of memory\n");
        status = 1;
    }
    req_free_resources();  // deletes the restored uploads' temporary files
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "save") == 0) {
        int status = req_run(argc, argv, save);
        if (status == -1) {
            std::fprintf(stderr, "reqcapture: the request's form input cannot be decoded\n");
            return 1;
        }
        return status;
    }
    if (argc == 3 && std::strcmp(argv[1], "show") == 0) return show(argv[2]);
    std::fprintf(stderr,
                 "usage: reqcapture save FILE   (CGI variables set, body on standard input)\n"
                 "       reqcapture show FILE\n");
    return kUsageStatus;
}
