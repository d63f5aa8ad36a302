// Placeholder until the configuration bus stand-in lands.
#include "confhub.h"

extern "C" {
int confhub_initial(void) { return 0; }
int confhub_get(const char*, char*, int) { return -1; }
int confhub_set(const char*, const char*) { return 0; }
int confhub_listen(const char*, confhub_listener) { return 0; }
int confhub_printf(const char*, ...) { return 0; }
void confhub_release(void) {}
}
