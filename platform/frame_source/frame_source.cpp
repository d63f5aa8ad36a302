// Placeholder until the frame source stand-in lands.
#include "frame_source.h"

extern "C" {
int FrameSourceInit(void) { return 0; }
int FrameSourceRead(int, int, int32_t, void*) { return -1; }
void FrameSourceExit(void) {}
}
