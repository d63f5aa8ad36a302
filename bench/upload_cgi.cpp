// bench_upload_cgi: a CGI program on the request layer whose endpoint only
// reports the first upload, so that a run times the body stream, the
// boundary scan and the upload file and nothing else. It prints the upload's
// byte count and, when given a path, links the upload file there first so
// the caller can check its bytes after the request has deleted it.
#include <unistd.h>

#include <cstdio>

#include "request.h"

namespace {

int report_upload(int argc, char** argv) {
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        if (entry->fileName[0] == '\0') continue;
        if (argc > 1 && ::link(entry->tempFileName, argv[1]) != 0) {
            std::perror("bench_upload_cgi: link");
            return 2;
        }
        std::printf("%d\n", entry->valueLength);
        return 0;
    }
    std::fprintf(stderr, "bench_upload_cgi: no upload in the request\n");
    return 3;
}

}  // namespace

int main(int argc, char** argv) { return req_run(argc, argv, report_upload); }
