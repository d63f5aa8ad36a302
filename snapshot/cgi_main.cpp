// snapshot.cgi: the process entry of the snapshot endpoint.
#include "request.h"
#include "snapshot.h"

int main(int argc, char** argv) { return req_run(argc, argv, snapshot_main); }
