#pragma once
// Test scenes of the simulated cameras: an RGB picture per camera with its
// number, a clock, a frame counter and an object that moves while the camera
// sees motion.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quadcam::sim {

struct SceneState {
    int camera = 1;            // 1 to 4; picks the scene's colours
    bool motion = false;       // the object moves and the label reads MOTION
    double motionSeconds = 0;  // time the object has moved so far: its position
    uint32_t frameNumber = 0;  // shown as the frame counter
    int64_t clockMillis = 0;   // wall clock shown, milliseconds since the epoch (UTC)
    int frameRate = 0;         // shown beside the counter
    std::string_view quality;  // shown beside the frame rate
};

// Renders scenes of one size into a reused RGB buffer. The static backdrop of
// each camera is drawn once; a frame copies it and draws what changes.
class SceneRenderer {
public:
    SceneRenderer(int width, int height);

    // Draws the scene of state into the internal buffer and returns it
    // (width * height * 3 bytes, rows top to bottom), valid until the next call.
    const uint8_t* render(const SceneState& state);

    int width() const { return width_; }
    int height() const { return height_; }

private:
    void fillRect(int x, int y, int w, int h, uint32_t rgb);
    void drawText(int x, int y, int scale, std::string_view text, uint32_t rgb);
    const std::vector<uint8_t>& backdrop(int camera);

    int width_;
    int height_;
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> backdrops_[4];
};

// Width in pixels of text drawn at scale by the built-in font.
int text_width(std::string_view text, int scale);

}  // namespace quadcam::sim
