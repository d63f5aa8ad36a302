#include "frame_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "frame_source/ring_layout.h"
#include "mapping.h"
#include "platform_support.h"
#include "quadcam/platform/frame_ring.h"
#include "scope_exit.h"
#include "unique_fd.h"

namespace quadcam::test {
namespace {

constexpr int kStream = 5;

uint32_t le32(const unsigned char* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// What FrameSourceRead reported, decoded from the descriptor bytes.
struct Read {
    int result = 0;
    uint32_t status = 0;
    int32_t sequence = 0;
    std::vector<uint8_t> bytes;
    const uint8_t* data = nullptr;
};

Read read_frame(int stream, int mode, int32_t sequence) {
    unsigned char descriptor[kFrameDescriptorBytes];
    std::memset(descriptor, 0xAA, sizeof descriptor);
    Read r;
    r.result = FrameSourceRead(stream, mode, sequence, descriptor);
    r.status = le32(descriptor + kFrameDescStatusOffset);
    if (r.result == 0 && r.status == 0) {
        r.sequence = static_cast<int32_t>(le32(descriptor + kFrameDescSequenceOffset));
        uint32_t size = le32(descriptor + kFrameDescSizeOffset);
        std::memcpy(&r.data, descriptor + kFrameDescDataOffset, sizeof r.data);
        r.bytes.assign(r.data, r.data + size);
    }
    return r;
}

Read newest(int stream = kStream) { return read_frame(stream, kFrameReadNewest, -1); }
Read by_sequence(int32_t sequence, int stream = kStream) {
    return read_frame(stream, kFrameReadSequence, sequence);
}

std::vector<uint8_t> picture_of(int tag, size_t size) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(tag * 31 + i);
    return p;
}

class FrameSource : public DeviceTest {
protected:
    std::unique_ptr<FrameRingWriter> open_writer(RingGeometry geometry, int stream = kStream) {
        std::string error;
        auto writer = FrameRingWriter::open(stream, geometry, &error);
        EXPECT_NE(writer, nullptr) << error;
        return writer;
    }
    std::string ring_file(int stream = kStream) { return dir_ + "/stream-" + std::to_string(stream) + ".ring"; }
};

TEST_F(FrameSource, NothingIsReadyWithoutARingOrBeforeTheFirstPicture) {
    Read r = newest();
    EXPECT_NE(r.result, 0);
    EXPECT_NE(r.result, kFrameOverwritten);
    EXPECT_NE(r.status, 0u);
    auto writer = open_writer({4, 256});
    r = newest();
    EXPECT_NE(r.result, 0);
    EXPECT_NE(r.result, kFrameOverwritten);
    r = by_sequence(0);
    EXPECT_NE(r.result, 0);
    EXPECT_NE(r.result, kFrameOverwritten);
}

TEST_F(FrameSource, DescriptorCarriesSequenceSizeAndBytes) {
    auto writer = open_writer({4, 1024});
    const auto picture = picture_of(7, 1000);
    ASSERT_EQ(writer->publish(picture), 0);
    Read r = by_sequence(0);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.sequence, 0);
    EXPECT_EQ(r.bytes, picture);
}

TEST_F(FrameSource, SequencesCountFromZeroAndNewestIsTheLast) {
    auto writer = open_writer({4, 256});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(writer->publish(picture_of(i, 100 + i)), i);
    Read r = newest();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.sequence, 2);
    EXPECT_EQ(r.bytes, picture_of(2, 102));
}

struct LapCase {
    const char* name;
    int32_t sequence;
    int expected;  // 0, kFrameOverwritten, or 1 for "not ready"
};

void PrintTo(const LapCase& c, std::ostream* out) { *out << c.name; }

class FrameSourceLapped : public FrameSource, public ::testing::WithParamInterface<LapCase> {};

// Ten pictures through four slots: 6 to 9 are held, 0 to 5 are gone, 10 is
// yet to come.
TEST_P(FrameSourceLapped, ReadBySequence) {
    auto writer = open_writer({4, 256});
    for (int i = 0; i < 10; ++i) ASSERT_EQ(writer->publish(picture_of(i, 50)), i);
    const LapCase& c = GetParam();
    Read r = by_sequence(c.sequence);
    if (c.expected == 1) {
        EXPECT_NE(r.result, 0);
        EXPECT_NE(r.result, kFrameOverwritten);
    } else {
        ASSERT_EQ(r.result, c.expected);
    }
    if (c.expected == 0) {
        EXPECT_EQ(r.sequence, c.sequence);
        EXPECT_EQ(r.bytes, picture_of(c.sequence, 50));
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, FrameSourceLapped,
                         ::testing::Values(LapCase{"First", 0, kFrameOverwritten},
                                           LapCase{"JustOverwritten", 5, kFrameOverwritten},
                                           LapCase{"OldestHeld", 6, 0}, LapCase{"NewestHeld", 9, 0},
                                           LapCase{"NextToCome", 10, 1}, LapCase{"FarFuture", 1000, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FrameSource, DeliveredPictureStaysUntilTheNextReadOfItsStream) {
    auto writer = open_writer({2, 256});
    auto other = open_writer({2, 256}, 8);
    ASSERT_EQ(writer->publish(picture_of(1, 200)), 0);
    ASSERT_EQ(other->publish(picture_of(9, 10)), 0);
    Read held = newest();
    ASSERT_EQ(held.result, 0);
    for (int i = 0; i < 5; ++i) writer->publish(picture_of(100 + i, 256));
    ASSERT_EQ(newest(8).result, 0);  // reading another stream leaves it alone
    EXPECT_TRUE(std::equal(held.bytes.begin(), held.bytes.end(), held.data));
}

TEST_F(FrameSource, ShortPictureIsFollowedByZeros) {
    auto writer = open_writer({2, 256});
    writer->publish(picture_of(3, 256));
    ASSERT_EQ(newest().result, 0);
    const uint8_t soi[] = {0xFF, 0xD8};
    writer->publish(soi);
    Read r = newest();
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.bytes.size(), 2u);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(r.data[i], 0) << i;
}

TEST_F(FrameSource, PictureLargerThanASlotIsRefused) {
    auto writer = open_writer({2, 64});
    EXPECT_EQ(writer->maxPictureBytes(), 64u);
    ASSERT_EQ(writer->publish(picture_of(1, 64)), 0);
    EXPECT_EQ(writer->publish(picture_of(2, 65)), -1);
    EXPECT_EQ(newest().sequence, 0);
    EXPECT_EQ(writer->publish(picture_of(3, 10)), 1);
}

TEST_F(FrameSource, SequenceCarriesOnAcrossProducerRestarts) {
    auto writer = open_writer({4, 256});
    for (int i = 0; i < 3; ++i) writer->publish(picture_of(i, 10));
    writer.reset();
    writer = open_writer({});
    EXPECT_EQ(writer->slotCount(), 4u) << "an unshaped open keeps the ring";
    EXPECT_EQ(writer->publish(picture_of(3, 10)), 3);
}

TEST_F(FrameSource, ReshapedRingKeepsSequenceAndReadersFollowIt) {
    auto writer = open_writer({4, 256});
    for (int i = 0; i < 3; ++i) writer->publish(picture_of(i, 10));
    ASSERT_EQ(newest().sequence, 2);
    ASSERT_EQ(newest().sequence, 2);
    writer.reset();
    writer = open_writer({8, 2048});
    EXPECT_EQ(writer->slotCount(), 8u);
    ASSERT_EQ(writer->publish(picture_of(3, 2000)), 3);
    ASSERT_EQ(writer->publish(picture_of(4, 2000)), 4);
    // The reader still maps the old file; finding nothing new there, it
    // moves to the new one within the same read.
    Read r = by_sequence(3);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, picture_of(3, 2000));
}

TEST_F(FrameSource, NewestReaderMovesToAReshapedRing) {
    auto writer = open_writer({4, 256});
    writer->publish(picture_of(0, 10));
    ASSERT_EQ(newest().sequence, 0);
    writer.reset();
    writer = open_writer({8, 256});
    ASSERT_EQ(writer->publish(picture_of(1, 10)), 1);
    Read r = newest();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.sequence, 1);
}

TEST_F(FrameSource, EnvironmentShapesANewRing) {
    ::setenv("QUADCAM_RING_SLOTS", "3", 1);
    ::setenv("QUADCAM_SLOT_BYTES", "5000", 1);
    std::string error;
    auto writer = FrameRingWriter::open(kStream, &error);
    ::unsetenv("QUADCAM_RING_SLOTS");
    ::unsetenv("QUADCAM_SLOT_BYTES");
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_EQ(writer->slotCount(), 3u);
    EXPECT_GE(writer->maxPictureBytes(), 5000u);
}

// Every block of a ring is the file's own from the start, so that the
// producer's stores into the mapping never need a block the file system may
// not have later; a ring found sparse (made by hand or by an older producer)
// gets its blocks when a producer opens it.
TEST_F(FrameSource, RingBlocksAreReservedWhenItIsMadeAndReopened) {
    auto allocated = [this] {
        struct stat info {};
        EXPECT_EQ(::stat(ring_file().c_str(), &info), 0);
        return std::pair<long long, long long>(static_cast<long long>(info.st_blocks) * 512, info.st_size);
    };
    auto writer = open_writer({4, 64u << 10});
    auto [blocks, size] = allocated();
    EXPECT_GE(blocks, size);
    writer.reset();
    {
        UniqueFd file(::open(ring_file().c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(::fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, ring::kHeaderBytes,
                              size - ring::kHeaderBytes),
                  0);
    }
    ASSERT_LT(allocated().first, size) << "no hole was punched";
    writer = open_writer({});
    EXPECT_EQ(writer->slotCount(), 4u) << "the ring was kept";
    EXPECT_GE(allocated().first, size);
}

TEST_F(FrameSource, SecondProducerOfAStreamIsRefused) {
    auto writer = open_writer({4, 256});
    std::string error;
    EXPECT_EQ(FrameRingWriter::open(kStream, &error), nullptr);
    EXPECT_NE(error.find("already has a producer"), std::string::npos) << error;
}

TEST_F(FrameSource, BadStreamNumbersAndModesAreRefused) {
    std::string error;
    EXPECT_EQ(FrameRingWriter::open(-1, &error), nullptr);
    EXPECT_EQ(FrameRingWriter::open(kEncoderStreamCount, &error), nullptr);
    auto writer = open_writer({4, 256});
    writer->publish(picture_of(0, 10));
    for (Read r : {read_frame(-1, kFrameReadNewest, -1), read_frame(kEncoderStreamCount, kFrameReadNewest, -1),
                   read_frame(kStream, 7, 0), read_frame(kStream, kFrameReadSequence, -5)}) {
        EXPECT_NE(r.result, 0);
        EXPECT_NE(r.result, kFrameOverwritten);
        EXPECT_NE(r.status, 0u);
    }
}

TEST_F(FrameSource, RingOfAnUnknownLayoutIsRefused) {
    {
        auto writer = open_writer({4, 256});
        writer->publish(picture_of(0, 10));
    }
    // Layout version is the second word of the file.
    {
        std::fstream file(ring_file(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4);
        const char version[4] = {9, 0, 0, 0};
        file.write(version, 4);
    }
    EXPECT_NE(newest().result, 0);
    {
        std::ofstream file(ring_file(), std::ios::binary | std::ios::trunc);
        file << std::string(8192, 'Z');
    }
    FrameSourceExit();
    ASSERT_EQ(FrameSourceInit(), 0);
    EXPECT_NE(newest().result, 0);
    // A producer replaces what it does not understand.
    auto writer = open_writer({4, 256});
    ASSERT_EQ(writer->publish(picture_of(1, 10)), 0);
    EXPECT_EQ(newest().result, 0);
}

// Pictures that describe themselves: sequence, size, and a checksum over the
// rest, so a reader can tell a torn or mixed picture from a whole one.
std::vector<uint8_t> self_describing(uint32_t sequence, uint32_t size) {
    std::vector<uint8_t> p(size);
    uint32_t state = sequence * 2654435761u + 1;
    for (uint32_t i = 8; i + 4 < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        p[i] = static_cast<uint8_t>(state);
    }
    std::memcpy(p.data(), &sequence, 4);
    std::memcpy(p.data() + 4, &size, 4);
    uint32_t sum = 2166136261u;
    for (uint32_t i = 0; i + 4 < size; ++i) sum = (sum ^ p[i]) * 16777619u;
    std::memcpy(p.data() + size - 4, &sum, 4);
    return p;
}

uint32_t size_for(uint32_t sequence) { return 16 + (sequence * 7919u) % 4000u; }

// True when bytes are exactly the picture published as sequence.
bool whole(std::span<const uint8_t> bytes, int32_t sequence) {
    return bytes.size() == size_for(static_cast<uint32_t>(sequence)) &&
           std::equal(bytes.begin(), bytes.end(),
                      self_describing(static_cast<uint32_t>(sequence), bytes.size()).begin());
}

// Counters shared with a forked producer.
struct Shared {
    std::atomic<uint32_t> published;
    std::atomic<bool> stop;
};

// Takes every lease of the ring at path, as readers of other processes
// would, so that this process's reads copy pictures out. The leases stay
// taken while the returned descriptor is open.
UniqueFd take_all_leases(const std::string& path, uint32_t slots) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    for (uint32_t k = 0; fd.valid() && k < ring::lease_count(slots); ++k) {
        struct flock claim {};
        claim.l_type = F_WRLCK;
        claim.l_whence = SEEK_SET;
        claim.l_start = static_cast<off_t>(ring::lease_offset(k));
        claim.l_len = 1;
        EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &claim), 0) << k;
    }
    return fd;
}

struct RaceCase {
    uint32_t slots;
    bool copying;  // every lease taken elsewhere: the reader copies pictures out
};

void PrintTo(const RaceCase& c, std::ostream* out) {
    *out << c.slots << " slots" << (c.copying ? ", copying" : "");
}

// Four slots, and the fewest a ring may have, so that the producer comes
// back to the slot a reader pins or copies from as soon as it can.
class FrameSourceRace : public FrameSource, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(FrameSourceRace, ReaderNeverSeesATornPictureWhileTheProducerLaps) {
    void* address = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(address, MAP_FAILED);
    const Mapping region(address, sizeof(Shared));
    auto* shared = new (region.get()) Shared{};
    auto writer = open_writer({GetParam().slots, 4096});
    ASSERT_NE(writer, nullptr);
    UniqueFd leases;
    if (GetParam().copying) leases = take_all_leases(ring_file(), GetParam().slots);
    std::vector<std::vector<uint8_t>> pictures;
    for (uint32_t s = 0; s < 64; ++s) pictures.push_back(self_describing(s, size_for(s)));
    pid_t producer = ::fork();
    ASSERT_GE(producer, 0);
    if (producer == 0) {
        // As fast as it can, bounded in case the reader dies; the pictures
        // repeat every 64 so the checksums are made up front.
        for (uint32_t s = 0; s < 50'000'000 && !shared->stop.load(); ++s) {
            writer->publish(pictures[s % 64]);
            shared->published.store(s + 1, std::memory_order_release);
        }
        ::_exit(0);
    }
    writer.reset();  // the child is the producer now
    // Stops and reaps the producer however the test ends, before the shared
    // region goes.
    const ScopeExit stopProducer([shared, producer] {
        shared->stop.store(true);
        ::waitpid(producer, nullptr, 0);
    });

    int delivered = 0;
    int32_t follow = 0;
    for (int round = 0; round < 4000; ++round) {
        Read r = (round % 2) ? by_sequence(follow) : newest();
        if (r.result == kFrameOverwritten) {
            follow = newest().sequence;
            continue;
        }
        if (r.result != 0) continue;
        ++delivered;
        follow = r.sequence + 1;
        ASSERT_TRUE(whole(r.bytes, r.sequence % 64)) << "torn picture " << r.sequence;
        // Let the producer lap the ring twice, then the copy must be as it was.
        const uint32_t seen = shared->published.load(std::memory_order_acquire);
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (shared->published.load(std::memory_order_acquire) < seen + 8 &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), r.data)) << "changed under the reader";
    }
    EXPECT_GT(delivered, 0);
}

INSTANTIATE_TEST_SUITE_P(Slots, FrameSourceRace,
                         ::testing::Values(RaceCase{4, false}, RaceCase{2, false}, RaceCase{4, true},
                                           RaceCase{2, true}),
                         [](const auto& c) {
                             return std::to_string(c.param.slots) + (c.param.copying ? "SlotsCopying" : "Slots");
                         });

// A reader that ends while it holds a picture leaves a pin that no longer
// counts: the producer writes the slot again as the oldest.
TEST_F(FrameSource, PinOfAReaderThatEndedIsVoid) {
    auto writer = open_writer({2, 256});
    ASSERT_EQ(writer->publish(picture_of(0, 100)), 0);
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        FrameSourceExit();
        FrameSourceInit();
        // Ends holding picture 0, without letting it go.
        ::_exit(newest().result == 0 && newest().sequence == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Pictures 1 and 2 take both slots only if the pin on 0's slot is void.
    ASSERT_EQ(writer->publish(picture_of(1, 100)), 1);
    ASSERT_EQ(writer->publish(picture_of(2, 100)), 2);
    ASSERT_EQ(writer->publish(picture_of(3, 100)), 3);
    Read r = by_sequence(2);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes, picture_of(2, 100));
}

// A child forked while its parent holds a picture reads on without taking
// over the parent's lease: the parent's picture stays pinned.
TEST_F(FrameSource, ForkedChildLeavesItsParentsPinAlone) {
    auto writer = open_writer({4, 256});
    ASSERT_EQ(writer->publish(picture_of(0, 200)), 0);
    Read held = newest();
    ASSERT_EQ(held.result, 0);
    ASSERT_EQ(writer->publish(picture_of(1, 200)), 1);
    ASSERT_EQ(writer->publish(picture_of(2, 200)), 2);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Read r = newest();
        ::_exit(r.result == 0 && r.bytes == picture_of(2, 200) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int32_t i = 3; i < 12; ++i) ASSERT_EQ(writer->publish(picture_of(i, 256)), i);
    EXPECT_TRUE(std::equal(held.bytes.begin(), held.bytes.end(), held.data));
    EXPECT_EQ(held.bytes, picture_of(0, 200));
}

// While a reader of another process holds a picture, the producer writes
// around it, as often as it likes, and the picture stays as delivered.
TEST_F(FrameSource, PictureHeldByAnotherProcessStaysWhileTheProducerWritesOn) {
    auto writer = open_writer({2, 256});
    ASSERT_EQ(writer->publish(picture_of(0, 200)), 0);
    int toReader[2], fromReader[2];
    ASSERT_EQ(::pipe(toReader), 0);
    ASSERT_EQ(::pipe(fromReader), 0);
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        FrameSourceExit();
        FrameSourceInit();
        Read held = newest();
        char go = held.result == 0 ? 'y' : 'n';
        if (::write(fromReader[1], &go, 1) != 1 || ::read(toReader[0], &go, 1) != 1) ::_exit(3);
        ::_exit(std::equal(held.bytes.begin(), held.bytes.end(), held.data) && held.bytes == picture_of(0, 200)
                    ? 0
                    : 1);
    }
    char ready = 0;
    ASSERT_EQ(::read(fromReader[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    for (int32_t i = 1; i <= 20; ++i) {
        ASSERT_EQ(writer->publish(picture_of(i, 256)), i);
        Read r = newest();
        ASSERT_EQ(r.result, 0);
        EXPECT_EQ(r.bytes, picture_of(i, 256));
    }
    ASSERT_EQ(::write(toReader[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
    for (int fd : {toReader[0], toReader[1], fromReader[0], fromReader[1]}) ::close(fd);
}

TEST_F(FrameSource, ManyReaderProcessesReadTheSameStream) {
    constexpr int kReaders = 6;
    constexpr int32_t kPictures = 40;
    std::vector<pid_t> readers;
    for (int i = 0; i < kReaders; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Started before the ring exists: each reader first sees nothing,
            // then follows every picture in order.
            FrameSourceExit();
            FrameSourceInit();
            auto deadline = std::chrono::steady_clock::now() + kPatience;
            for (int32_t s = 0; s < kPictures;) {
                Read r = by_sequence(s);
                if (r.result == 0) {
                    if (r.sequence != s || !whole(r.bytes, s)) ::_exit(1);
                    ++s;
                } else if (r.result == kFrameOverwritten || std::chrono::steady_clock::now() > deadline) {
                    ::_exit(2);
                } else {
                    ::usleep(500);
                }
            }
            ::_exit(0);
        }
        readers.push_back(pid);
    }
    auto writer = open_writer({64, 4096});
    for (int32_t s = 0; s < kPictures; ++s) {
        ASSERT_EQ(writer->publish(self_describing(static_cast<uint32_t>(s), size_for(static_cast<uint32_t>(s)))),
                  s);
        if (s % 8 == 0) ::usleep(1000);
    }
    for (pid_t pid : readers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
    }
}

// One word of a ring file overwritten while a reader is attached, as a
// stray write or a bad producer would do it. Ring {4 slots, 256 bytes}: a
// stride of 384, pictures 0 to 5 published, so picture 5 lies in slot 1.
struct Damage {
    const char* name;
    uint32_t offset;
    uint32_t value;
    uint32_t offset2 = 0;  // a second word, when not 0
    uint32_t value2 = 0;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

constexpr uint32_t kDamagedStride = 384;
constexpr uint32_t kNewestSlotSize = ring::kHeaderBytes + 1 * kDamagedStride + offsetof(ring::SlotHeader, size);

class FrameSourceDamaged : public FrameSource, public ::testing::WithParamInterface<std::tuple<Damage, bool>> {};

// Every read of a ring whose header changed under the reader is an error:
// nothing is delivered while it stays changed, the producer goes on without
// a signal, and once the header is whole again the reader reads on.
TEST_P(FrameSourceDamaged, ReadIsAnErrorNeverASignalOrForeignBytes) {
    const auto& [damage, copying] = GetParam();
    auto writer = open_writer({4, 256});
    ASSERT_EQ(writer->maxPictureBytes(), 256u);
    for (int32_t i = 0; i < 6; ++i) ASSERT_EQ(writer->publish(picture_of(i, 200)), i);
    UniqueFd leases;
    if (copying) leases = take_all_leases(ring_file(), 4);
    ASSERT_EQ(newest().sequence, 5);

    UniqueFd file(::open(ring_file().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    auto put = [&](uint32_t offset, uint32_t value) {
        uint32_t old = 0;
        EXPECT_EQ(::pread(file.get(), &old, 4, offset), 4);
        EXPECT_EQ(::pwrite(file.get(), &value, 4, offset), 4);
        return old;
    };
    const uint32_t old1 = put(damage.offset, damage.value);
    const uint32_t old2 = damage.offset2 ? put(damage.offset2, damage.value2) : 0;

    for (Read r : {newest(), by_sequence(5), by_sequence(4), newest()}) {
        EXPECT_NE(r.result, 0);
        EXPECT_NE(r.status, 0u);
        EXPECT_TRUE(r.bytes.empty());
    }
    // The producer keeps to the shape it made the ring with.
    const int32_t published = writer->publish(picture_of(6, 200));
    EXPECT_EQ(published, 6);
    for (Read r : {newest(), by_sequence(6)}) EXPECT_NE(r.result, 0);

    if (damage.offset2) put(damage.offset2, old2);
    put(damage.offset, old1);
    Read r = newest();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.sequence, 6);
    EXPECT_EQ(r.bytes, picture_of(6, 200));
}

INSTANTIATE_TEST_SUITE_P(
    Header, FrameSourceDamaged,
    ::testing::Combine(
        ::testing::Values(Damage{"Magic", offsetof(ring::Header, magic), 0},
                          Damage{"Version", offsetof(ring::Header, version), 9},
                          Damage{"HeaderBytes", offsetof(ring::Header, headerBytes), 4096},
                          Damage{"NoSlots", offsetof(ring::Header, slotCount), 0},
                          Damage{"OneSlot", offsetof(ring::Header, slotCount), 1},
                          Damage{"SlotPastTheFile", offsetof(ring::Header, slotCount), 5},
                          Damage{"ManySlots", offsetof(ring::Header, slotCount), 0xFFFFFFFFu},
                          Damage{"StrideZero", offsetof(ring::Header, slotStride), 0},
                          Damage{"StrideOneLineMore", offsetof(ring::Header, slotStride), kDamagedStride + 64},
                          Damage{"StrideHuge", offsetof(ring::Header, slotStride), 0x10000000u},
                          Damage{"SlotBytesZero", offsetof(ring::Header, slotBytes), 0},
                          Damage{"SlotBytesDoubled", offsetof(ring::Header, slotBytes), 512},
                          Damage{"SlotBytesAndPictureSizeHuge", offsetof(ring::Header, slotBytes), 0x7FFFFFF8u,
                                 kNewestSlotSize, 12500000u},
                          Damage{"StrideAndSlotBytesConsistentlyLarger", offsetof(ring::Header, slotStride),
                                 ring::stride_for(4096), offsetof(ring::Header, slotBytes), 4096}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Copying" : "Pinning");
    });

}  // namespace
}  // namespace quadcam::test
