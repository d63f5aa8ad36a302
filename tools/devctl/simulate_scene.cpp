/*
 * Paints the simulated cameras' test pictures into frame_, a buffer of three bytes per pixel in
 * red, green, blue order. render() starts each picture by copying the camera's cached backdrop
 * over the last one, then adds the moving square and the text labels on black boxes. All of these
 * shapes end in fillRect(), which does the clipping; drawText() calls it once for each set bit of
 * a glyph. backdrop() uses frame_ as its canvas on first use, so it has to run before anything
 * else of the picture is drawn.
 */
#include "simulate_scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quadcam::sim {
namespace {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
// One blank column separates neighbouring characters.
constexpr int kGlyphAdvance = kGlyphWidth + 1;

struct Glyph {
    char ch;
    uint8_t rows[kGlyphHeight];  // bit 4 is the leftmost column
};

// A small upper-case font of our own: digits, the letters the scenes use and
// a few signs. Unknown characters draw as blanks.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x1B, 0x11}},
};

// Returns null for characters the font lacks, such as the space or any lower-case letter.
const uint8_t* glyph_rows(char ch) {
    for (const Glyph& g : kFont) {
        if (g.ch == ch) return g.rows;
    }
    return nullptr;
}

// Colours are 0xRRGGBB, and this table is indexed by camera number minus one.
constexpr uint32_t kCameraColours[4] = {0xC83C3C, 0x3CAA50, 0x3C64D2, 0xD2A028};
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kMotionColour = 0xFFE040;

uint8_t channel_of(uint32_t rgb, int shift) { return static_cast<uint8_t>((rgb >> shift) & 0xFF); }

// Position along a track of length span that bounces back and forth.
int bounce(double travelled, int span) {
    // A picture no larger than the object leaves no track, and a span of 0 would make fmod()
    // return NaN.
    if (span <= 0) return 0;
    double period = 2.0 * span;
    double at = std::fmod(travelled, period);
    // The second half of a period runs backwards: with span 100, 130 travelled gives 200 - 130 =
    // 70. The result stays within 0 to span inclusive for distances that are not negative.
    return static_cast<int>(at < span ? at : period - at);
}

}  // namespace

int text_width(std::string_view text, int scale) {
    // The gap after the last character is not counted: "CAM 1" at scale 2 is 5 * 6 * 2 - 2 = 58
    // pixels.
    return text.empty() ? 0 : static_cast<int>(text.size()) * kGlyphAdvance * scale - scale;
}

SceneRenderer::SceneRenderer(int width, int height)
    : width_(width), height_(height), frame_(static_cast<size_t>(width) * height * 3) {}

void SceneRenderer::fillRect(int x, int y, int w, int h, uint32_t rgb) {
    // Clips to the picture as half-open ranges, so callers may pass rectangles that hang over an
    // edge; one left empty draws nothing.
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    if (x0 >= x1 || y0 >= y1) return;
    const uint8_t r = channel_of(rgb, 16), g = channel_of(rgb, 8), b = channel_of(rgb, 0);
    for (int row = y0; row < y1; ++row) {
        uint8_t* p = &frame_[(static_cast<size_t>(row) * width_ + x0) * 3];
        for (int col = x0; col < x1; ++col) {
            *p++ = r;
            *p++ = g;
            *p++ = b;
        }
    }
}

void SceneRenderer::drawText(int x, int y, int scale, std::string_view text, uint32_t rgb) {
    for (char ch : text) {
        if (const uint8_t* rows = glyph_rows(ch)) {
            for (int gy = 0; gy < kGlyphHeight; ++gy) {
                for (int gx = 0; gx < kGlyphWidth; ++gx) {
                    if (rows[gy] & (0x10 >> gx)) fillRect(x + gx * scale, y + gy * scale, scale, scale, rgb);
                }
            }
        }
        // Advances for unknown characters too, which is how a space gets its width.
        x += kGlyphAdvance * scale;
    }
}

// Expects camera from 1 to 4, which render() ensures by clamping. The first call for a camera
// overwrites frame_; later calls leave it alone.
const std::vector<uint8_t>& SceneRenderer::backdrop(int camera) {
    std::vector<uint8_t>& cached = backdrops_[camera - 1];
    if (!cached.empty()) return cached;
    // Draw into the frame buffer with the ordinary primitives, then keep a copy.
    const uint32_t colour = kCameraColours[camera - 1];
    // The shade falls from 1.0 in the top row to 0.3 in the bottom one, so a channel of 200 ends
    // near 60. The rows cover the whole buffer, leaving nothing of an earlier picture in the
    // cached copy.
    for (int row = 0; row < height_; ++row) {
        // A vertical gradient from the camera's colour to a dark shade of it.
        double shade = 1.0 - 0.7 * row / std::max(height_ - 1, 1);
        uint32_t rgb = 0;
        for (int shift : {16, 8, 0}) {
            rgb |= static_cast<uint32_t>(channel_of(colour, shift) * shade) << shift;
        }
        fillRect(0, row, width_, 1, rgb);
    }
    // The minimum of 8 also keeps the step above zero, without which the loops below would not end
    // on very low pictures.
    const int grid = std::max(height_ / 9, 8);
    for (int x = grid; x < width_; x += grid) fillRect(x, 0, 1, height_, 0x202020);
    for (int y = grid; y < height_; y += grid) fillRect(0, y, width_, 1, 0x202020);
    cached = frame_;
    return cached;
}

const uint8_t* SceneRenderer::render(const SceneState& state) {
    const int camera = std::clamp(state.camera, 1, 4);
    std::memcpy(frame_.data(), backdrop(camera).data(), frame_.size());

    // Text and borders scale with the height: 360 rows give a unit of 3 and a margin of 6.
    const int unit = std::max(height_ / 120, 1);
    const int margin = 2 * unit;

    // The moving object: a framed square that bounces in the lower half and
    // stays where it is while the camera sees no motion.
    const int side = std::max(height_ / 5, 4);
    const double speed = width_ / 3.0;                 // pixels per second along each axis
    const double start = (camera - 1) * width_ / 3.0;  // each camera's object starts elsewhere
    // At 640 x 360 the side is 72 and the track 568 long. After 3 seconds of motion camera 1 has
    // travelled 640, so the square is on its way back at 1136 - 640 = 496.
    const int ox = bounce(start + state.motionSeconds * speed, width_ - side);
    // Vertical travel is slower and bounces on its own track, from the middle row down to where
    // the square touches the bottom edge.
    const int oy = height_ / 2 + bounce(start + state.motionSeconds * speed * 0.6, height_ / 2 - side);
    fillRect(ox, oy, side, side, kWhite);
    // Insetting the inner square by one unit on every side leaves the white one visible as a
    // border.
    fillRect(ox + unit, oy + unit, side - 2 * unit, side - 2 * unit,
             state.motion ? kMotionColour : kCameraColours[camera - 1]);

    char text[48];
    std::snprintf(text, sizeof text, "CAM %d", camera);
    const int big = 2 * unit;
    fillRect(0, 0, text_width(text, big) + 2 * margin, kGlyphHeight * big + 2 * margin, kBlack);
    drawText(margin, margin, big, text, kWhite);

    // Clock and counter on the right, status below the camera label.
    const time_t seconds = static_cast<time_t>(state.clockMillis / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(state.clockMillis % 1000));
    int tw = text_width(text, unit);
    int tx = width_ - tw - 2 * margin;
    // This one box backs both the clock and the counter row below it, and it ends exactly at the
    // right edge: tx - margin + tw + 3 * margin equals width_.
    fillRect(tx - margin, 0, tw + 3 * margin, 2 * (kGlyphHeight * unit + margin) + margin, kBlack);
    drawText(tx, margin, unit, text, kWhite);
    // The modulo holds the counter to seven digits, so it stays narrower than the clock and inside
    // the clock's box.
    std::snprintf(text, sizeof text, "#%07u", static_cast<unsigned>(state.frameNumber % 10000000));
    drawText(width_ - text_width(text, unit) - 2 * margin, 2 * margin + kGlyphHeight * unit, unit, text, kWhite);

    // quality is a view that need not end in a null, hence the explicit length. With it cut to 8
    // characters the longest text is 7 + 11 + 5 + 8 = 31 characters, which fits the buffer.
    std::snprintf(text, sizeof text, "%s %d FPS %.*s", state.motion ? "MOTION" : "STILL", state.frameRate,
                  static_cast<int>(std::min<size_t>(state.quality.size(), 8)), state.quality.data());
    // The font has upper-case letters only, so a quality such as "high" would otherwise draw as
    // blanks.
    for (char& ch : text) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    // The status box starts at sy - margin, which is the bottom of the camera label's box, so the
    // two join without a gap.
    const int sy = kGlyphHeight * big + 3 * margin;
    fillRect(0, sy - margin, text_width(text, unit) + 2 * margin, kGlyphHeight * unit + 2 * margin, kBlack);
    drawText(margin, sy, unit, text, state.motion ? kMotionColour : kWhite);
    return frame_.data();
}

}  // namespace quadcam::sim
