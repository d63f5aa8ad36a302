// bench_form_decode: the request layer's decoding on its own. It runs the
// process entry as stream.cgi does, with an endpoint that only counts the
// decoded entries (printed to standard error with -v), so a form benchmark
// times the decoders, the body stream and the upload files, and nothing else.
#include <cstdio>
#include <cstring>

#include "request.h"

namespace {

bool verbose = false;

int count_entries(int, char**) {
    long entries = 0;
    long long bytes = 0;
    for (FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
        ++entries;
        bytes += e->valueLength;
    }
    if (verbose) std::fprintf(stderr, "entries=%ld bytes=%lld\n", entries, bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
    return req_run(argc, argv, count_entries);
}
