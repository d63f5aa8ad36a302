// Placeholder until devctl lands.
#include <cstdio>

int main() {
    std::fprintf(stderr, "devctl: not built yet\n");
    return 2;
}
