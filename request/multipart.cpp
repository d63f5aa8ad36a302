// Placeholder until the multipart parser lands: every multipart body fails.
#include "request.h"

ParseResult req_parse_multipart() { return PARSE_IO; }
