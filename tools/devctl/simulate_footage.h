#pragma once
// Real footage for the simulated cameras: a folder of JPEG files played in a
// loop, or an MJPEG stream read from standard input.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace quadcam::sim {

// The JPEG files of a folder (*.jpg, *.jpeg, by name), each channel walking
// the loop from its own starting point.
class FolderFootage {
public:
    // Lists the folder. False with a message when it cannot be read or holds
    // no JPEG file.
    bool open(const std::string& dir, std::string* error);

    // Reads the channel's next picture into *picture. False when that file
    // cannot be read or is no JPEG (*error says why); the walk moves on anyway.
    bool next(int channelIndex, std::vector<uint8_t>* picture, std::string* error);

private:
    std::vector<std::string> files_;
    size_t position_[4] = {};
};

// An MJPEG stream on a descriptor, split into pictures at their SOI and EOI
// by a reader thread that keeps the newest complete picture.
class StreamFootage {
public:
    StreamFootage() = default;
    StreamFootage(const StreamFootage&) = delete;
    StreamFootage& operator=(const StreamFootage&) = delete;
    ~StreamFootage();

    // Starts reading fd (not owned; it must stay open while the reader runs).
    void start(int fd);

    // Copies the newest picture into *picture when it is newer than
    // *generation, and updates *generation. False when there is nothing new.
    bool newest(std::vector<uint8_t>* picture, uint64_t* generation);

    // True once the stream has ended.
    bool ended() const { return ended_.load(); }

    // Pictures read so far.
    uint64_t count() const { return generation_.load(); }

private:
    void run(int fd);

    std::thread reader_;
    UniqueFd wake_;  // an eventfd that tells the reader to stop
    std::mutex mutex_;
    std::vector<uint8_t> latest_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> ended_{false};
};

}  // namespace quadcam::sim
