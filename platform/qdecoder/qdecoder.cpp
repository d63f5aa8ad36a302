// Placeholder until the query parser stand-in lands.
#include "qdecoder.h"

extern "C" qcgi_list* qcgireq_parse(qcgi_list*, int) { return nullptr; }
