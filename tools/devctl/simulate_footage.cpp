/*
 * Supplies the simulator with ready-made JPEG pictures from files or from a live descriptor. A
 * folder is listed once by open(), which must succeed before next() walks the files, because the
 * walk wraps modulo the file count. For a stream, start() launches a thread in run() that cuts the
 * incoming bytes into pictures and replaces latest_ under mutex_, raising generation_ each time.
 * Callers poll newest() with the generation they last saw, so pictures they are too slow for are
 * skipped. Both sources rely on jpeg_stream_size() to find where a picture ends.
 */
#include "simulate_footage.h"

#include "simulate_jpeg.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quadcam::sim {

namespace {

// A picture that has not ended by this size is taken as garbage, so a
// broken stream cannot make the reader buffer without limit.
constexpr size_t kMaxStreamPicture = 16u << 20;

bool has_jpeg_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".jpg" || ext == ".jpeg";
}

// Offset of the next SOI in data at or after from, or data.size().
size_t find_soi(const std::vector<uint8_t>& data, size_t from) {
    for (size_t i = from; i + 1 < data.size(); ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8) return i;
    }
    // A trailing FF is kept, since its D8 may arrive with the next read: {00, FF} gives 1, not 2.
    return data.empty() ? 0 : data.size() - (data.back() == 0xFF ? 1 : 0);
}

}  // namespace

bool FolderFootage::open(const std::string& dir, std::string* error) {
    std::error_code ec;
    files_.clear();
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec) && has_jpeg_extension(entry.path()))
            files_.push_back(entry.path().string());
    }
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    if (files_.empty()) {
        *error = dir + ": no .jpg or .jpeg file";
        return false;
    }
    // Directory iteration has no defined order, so only the sort makes the playing order
    // repeatable.
    std::sort(files_.begin(), files_.end());
    // Spreads the channels over the loop: 10 files start at 0, 2, 5 and 7, while 2 files start at
    // 0, 0, 1 and 1.
    for (int i = 0; i < 4; ++i) position_[i] = files_.size() * i / 4;
    return true;
}

bool FolderFootage::next(int channelIndex, std::vector<uint8_t>* picture, std::string* error) {
    const std::string& path = files_[position_[channelIndex]];
    // Advancing before the read lets the next call get past a file that fails.
    position_[channelIndex] = (position_[channelIndex] + 1) % files_.size();
    std::ifstream in(path, std::ios::binary);
    picture->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        *error = path + ": cannot be read";
        return false;
    }
    const size_t size = jpeg_stream_size(*picture);
    if (size == 0 || size == SIZE_MAX) {
        *error = path + ": not a complete JPEG stream";
        return false;
    }
    picture->resize(size);  // drop whatever trails the EOI
    return true;
}

StreamFootage::~StreamFootage() {
    if (reader_.joinable()) {
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        reader_.join();
    }
}

void StreamFootage::start(int fd) {
    // The eventfd must exist before the thread does, because run() polls it from its first pass.
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    reader_ = std::thread([this, fd] { run(fd); });
}

bool StreamFootage::newest(std::vector<uint8_t>* picture, uint64_t* generation) {
    if (generation_.load() == *generation) return false;
    // run() raises generation_ while holding this mutex, so the number reloaded here belongs to
    // the picture copied.
    std::lock_guard<std::mutex> lock(mutex_);
    *picture = latest_;
    *generation = generation_.load();
    return true;
}

void StreamFootage::run(int fd) {
    std::vector<uint8_t> pending;
    uint8_t chunk[65536];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the data, so a stop request wins even over a stream that never pauses.
        if (fds[1].revents) break;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        pending.insert(pending.end(), chunk, chunk + n);
        // Take every complete picture; bytes between pictures are skipped.
        while (true) {
            const size_t soi = find_soi(pending, 0);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(soi));
            const size_t size = jpeg_stream_size(pending);
            if (size == 0) {
                if (pending.size() > kMaxStreamPicture) pending.erase(pending.begin(), pending.begin() + 2);
                break;
            }
            if (size == SIZE_MAX) {
                // Dropping the bad SOI makes find_soi() move on; otherwise the same bytes would
                // fail forever.
                pending.erase(pending.begin(), pending.begin() + 2);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                latest_.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
                generation_.fetch_add(1);
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        }
    }
    ended_.store(true);
}

}  // namespace quadcam::sim
