// relay_viewers_run PORT PATH COUNT SECONDS: COUNT MJPEG viewers of
// http://127.0.0.1:PORT/PATH for SECONDS, then one line of figures:
// "viewers=N watching=N parts=N pictures=N faults=N ended=N longest_gap=S".
// bench/relay runs it; exit status 1 when a viewer saw a fault.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "viewers.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: relay_viewers_run PORT PATH COUNT SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[3]);
    const int seconds = std::atoi(argv[4]);
    if (port <= 0 || port > 65535 || count <= 0 || count > 5000 || seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "relay_viewers_run: bad arguments\n");
        return 2;
    }
    quadcam::relaytest::ViewerSwarm swarm({{port, argv[2]}}, count, 0, 0);
    swarm.run(quadcam::relaytest::Clock::now() + std::chrono::seconds(seconds));
    long parts = 0, pictures = 0, faults = 0, ended = 0, watching = 0;
    double gap = 0;
    std::string first;
    for (const auto& t : swarm.tallies()) {
        parts += t.parts;
        pictures += t.pictures;
        faults += t.faults;
        ended += t.ended;
        watching += t.parts > 0;
        gap = std::max(gap, t.longestGapSeconds);
        if (first.empty()) first = t.firstFault;
    }
    std::printf("viewers=%d watching=%ld parts=%ld pictures=%ld faults=%ld ended=%ld longest_gap=%.2f\n", count,
                watching, parts, pictures, faults, ended, gap);
    if (!first.empty()) std::fprintf(stderr, "first fault: %s\n", first.c_str());
    return faults == 0 ? 0 : 1;
}
