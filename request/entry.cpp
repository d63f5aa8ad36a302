// Placeholder until the process entry lands.
#include "request.h"

RequestEnv requestEnv;
int req_hex_digit[256];

int req_run(int argc, char** argv, RequestEndpoint endpoint) { return endpoint(argc, argv); }
