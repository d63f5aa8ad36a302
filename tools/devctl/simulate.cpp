// Placeholder until the simulator lands.
#include "simulate.h"

#include <cstdio>

int devctl_simulate(int, char**) {
    std::fprintf(stderr, "devctl simulate: not built yet\n");
    return 2;
}
