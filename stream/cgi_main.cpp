// stream.cgi: the process entry of the streaming endpoint.
#include "request.h"
#include "stream.h"

int main(int argc, char** argv) {
    stream_catch_stop_signals();
    return req_run(argc, argv, stream_main);
}
