// Placeholder until the endpoint lands.
#include "stream.h"

std::atomic<bool> stopRequested{false};
std::atomic<bool> motionOnly{false};

int stream_main(int, char**) { return 0; }
