// The bounded body stream, its putback ring, the boundary scan and its three
// sinks.
#include "request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "alloc.h"

namespace {

using namespace std::string_literals;

// Marks "declare the real size". It is a value no test uses as a length, so that other negative
// lengths such as -5 can still be declared.
constexpr int32_t kWholeBody = INT32_MIN;

// Installs body as requestEnv.input with a declared length and the boundary
// "XyZ"; remainder() tells what the stream left unread.
class BodyInput {
public:
    explicit BodyInput(std::string body, int32_t declaredLength = kWholeBody) : body_(std::move(body)) {
        std::snprintf(boundary_, sizeof boundary_, "XyZ");
        // The stream reads body_'s bytes in place, so body_ must not change or move while it is
        // open; the deleted copy operations help to keep that so.
        requestEnv.input = fmemopen(body_.data(), body_.size(), "rb");
        requestEnv.contentLength = declaredLength == kWholeBody ? static_cast<int32_t>(body_.size())
                                                                : declaredLength;
        // Points into this object, so the request is usable only while the BodyInput lives.
        requestEnv.multipartBoundary = boundary_;
        requestEnv.entries = nullptr;
    }
    BodyInput(const BodyInput&) = delete;
    BodyInput& operator=(const BodyInput&) = delete;
    ~BodyInput() {
        // Turns off a failure that a test left set when one of its assertions ended it early.
        req_alloc_fail_at(0);
        std::fclose(requestEnv.input);
        requestEnv.input = nullptr;
    }

    // Reads the underlying input directly, past the body stream, so bytes waiting in the putback
    // ring do not show up here. It also uses the input up, so call it last.
    std::string remainder() const {
        std::string rest;
        for (int c; (c = std::fgetc(requestEnv.input)) != EOF;) rest.push_back(static_cast<char>(c));
        return rest;
    }

    BodyStream stream{};

private:
    std::string body_;
    char boundary_[16];
};

// Passes the raw result on in count, because an empty string alone cannot tell 0 (nothing
// available) from -1 (declared length used up).
std::string read_bytes(BodyStream& stream, int n, int* count) {
    std::string bytes(static_cast<size_t>(n), '\0');
    *count = req_body_read(&stream, reinterpret_cast<unsigned char*>(bytes.data()), n);
    bytes.resize(*count > 0 ? static_cast<size_t>(*count) : 0);
    return bytes;
}

void put_back(BodyStream& stream, const std::string& bytes) {
    req_body_putback(&stream, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()));
}

// Test names of the case tables: each case carries its own label.
template <typename Case>
std::string label_of(const testing::TestParamInfo<Case>& caseInfo) {
    return caseInfo.param.label;
}

// ---- body stream -----------------------------------------------------------

TEST(BodyStream, ReadsNothingBeyondDeclaredLength) {
    BodyInput input("abcdef", 3);
    int count = 0;
    EXPECT_EQ(read_bytes(input.stream, 5, &count), "abc");
    EXPECT_EQ(count, 3);
    // Five bytes were asked for, but only the three declared ones are taken and counted; the next
    // read therefore gives -1 while "def" is still in the input.
    EXPECT_EQ(input.stream.consumed, 3);
    read_bytes(input.stream, 1, &count);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(input.remainder(), "def");
}

TEST(BodyStream, ZeroBytesAskedIsZeroEvenAtTheEnd) {
    BodyInput input("ab", 0);
    // Starts at 7 so that the 0 expected below must have been set by the read.
    int count = 7;
    read_bytes(input.stream, 0, &count);
    EXPECT_EQ(count, 0);
    read_bytes(input.stream, 1, &count);
    EXPECT_EQ(count, -1);
}

TEST(BodyStream, ShortBodyComesUpShortWithoutEndMarker) {
    BodyInput input("abc", 10);
    int count = 0;
    EXPECT_EQ(read_bytes(input.stream, 5, &count), "abc");
    read_bytes(input.stream, 1, &count);
    EXPECT_EQ(count, 0) << "the declared length is not used up, only the input";
}

TEST(BodyStream, NegativeLengthTakesNothingFromInput) {
    BodyInput input("abc", -5);
    int count = 0;
    read_bytes(input.stream, 2, &count);
    // A negative length counts as used up from the start, so the first read already gives -1.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(input.remainder(), "abc");
}

TEST(BodyStream, PutbackComesFirstInGivenOrderAheadOfRing) {
    BodyInput input("abcdefgh");
    int count = 0;
    EXPECT_EQ(read_bytes(input.stream, 4, &count), "abcd");
    put_back(input.stream, "cd");
    // Putback lowers the count again: 4 bytes read less 2 handed back.
    EXPECT_EQ(input.stream.consumed, 2);
    EXPECT_EQ(read_bytes(input.stream, 1, &count), "c");
    put_back(input.stream, "bc");
    // The ring holds "d" left over from "cd", with "bc" now in front of it. The read takes these
    // three and then "efgh" from the input, so consumed runs 4, 2, 3, 1 and ends at 8.
    EXPECT_EQ(read_bytes(input.stream, 8, &count), "bcdefgh");
    EXPECT_EQ(input.stream.consumed, 8);
}

TEST(BodyStream, RingBytesAreDeliveredAfterLengthIsUsedUp) {
    BodyInput input("ab");
    int count = 0;
    read_bytes(input.stream, 2, &count);
    put_back(input.stream, "b");
    // Handing back one byte brings consumed from 2 to 1, so one more byte may be delivered
    // although the input itself is at its end.
    EXPECT_EQ(read_bytes(input.stream, 2, &count), "b");
    EXPECT_EQ(count, 1);
    read_bytes(input.stream, 1, &count);
    EXPECT_EQ(count, -1);
}

// Bytes waiting in the ring were taken from input already: a read that
// drains the ring may take from input only what the declared length leaves.
TEST(BodyStream, ReadDrainingRingStaysWithinDeclaredLength) {
    BodyInput input("abcdXY", 4);
    int count = 0;
    EXPECT_EQ(read_bytes(input.stream, 4, &count), "abcd");
    put_back(input.stream, "d");
    // Consumed is 3 of 4 after the putback, so one byte is left to deliver. The ring supplies it,
    // and "XY" must stay in the input although two bytes were asked for.
    EXPECT_EQ(read_bytes(input.stream, 2, &count), "d");
    EXPECT_EQ(input.stream.consumed, 4);
    EXPECT_EQ(input.remainder(), "XY");
}

TEST(BodyStream, RingWrapsAround) {
    std::string body(3000, '\0');
    for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + k % 26);
    BodyInput input(body);
    int count = 0;
    std::string seen;
    // Read 3, hand back 2: the ring indexes walk around it many times.
    while (seen.size() < body.size()) {
        std::string got = read_bytes(input.stream, 3, &count);
        // Stops the test if the stream dries up early; otherwise the loop would never end.
        ASSERT_GT(count, 0);
        // A full read moves on by one byte only, since its last two go back. With two bytes left
        // the read comes up short, both are kept and the loop ends: 2998 rounds of one byte and
        // one round of two make 3000.
        if (got.size() == 3) {
            put_back(input.stream, got.substr(1));
            got.resize(1);
        }
        seen += got;
    }
    EXPECT_EQ(seen, body);
}

// ---- boundary scan ---------------------------------------------------------

struct ScanCase {
    const char* label;
    std::string body;
    // True scans for "--XyZ" alone, as before the first part; false also requires the CR LF in
    // front of it, which then is not part of the data.
    bool first;
    ParseResult result;
    std::string data;       // what the memory sink holds on success
    std::string remainder;  // what a plain read gets afterwards
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.label; }

// Each case runs against the memory, discard and file sinks, so that the result and the bytes left
// over are shown not to depend on the sink.
class BoundaryScan : public testing::TestWithParam<ScanCase> {};

// Reads through the body stream, unlike BodyInput::remainder(), so bytes that the scan pushed back
// are included.
std::string rest_of(BodyStream& stream) {
    std::string rest;
    unsigned char c;
    while (req_body_read(&stream, &c, 1) == 1) rest.push_back(static_cast<char>(c));
    return rest;
}

TEST_P(BoundaryScan, MemorySinkHoldsBytesBeforeBoundary) {
    const ScanCase& c = GetParam();
    BodyInput input(c.body);
    char* buffer = reinterpret_cast<char*>(&input);  // any non-null value
    // An impossible length, so that a scan that forgets to set it is noticed.
    int length = -1;
    ASSERT_EQ(req_read_to_boundary(&input.stream, nullptr, &buffer, &length, c.first), c.result);
    if (c.result != PARSE_OK) {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0);
        return;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.data);
    // The terminator comes after the counted bytes and is not part of length, which matters
    // because the data may hold NUL bytes itself.
    EXPECT_EQ(buffer[length], '\0');
    req_free(buffer);
    EXPECT_EQ(rest_of(input.stream), c.remainder);
}

TEST_P(BoundaryScan, DiscardSinkReportsNothingAndReadsAlike) {
    const ScanCase& c = GetParam();
    BodyInput input(c.body);
    int length = -1;
    // With neither a file nor a buffer pointer the bytes are dropped, and length stays 0 even when
    // data came before the boundary.
    ASSERT_EQ(req_read_to_boundary(&input.stream, nullptr, nullptr, &length, c.first), c.result);
    EXPECT_EQ(length, 0);
    if (c.result == PARSE_OK) {
        EXPECT_EQ(rest_of(input.stream), c.remainder);
    }
}

TEST_P(BoundaryScan, FileSinkGetsSameBytes) {
    const ScanCase& c = GetParam();
    BodyInput input(c.body);
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    char* untouched = nullptr;
    int length = -1;
    // The file takes precedence when both a file and a buffer pointer are given; the pointer is
    // null afterwards.
    ASSERT_EQ(req_read_to_boundary(&input.stream, file, &untouched, &length, c.first), c.result);
    EXPECT_EQ(untouched, nullptr);
    if (c.result == PARSE_OK) {
        EXPECT_EQ(length, static_cast<int>(c.data.size()));
        // The scan leaves the file position behind the data, so it must go back to the start
        // before the bytes can be compared.
        std::fflush(file);
        std::rewind(file);
        std::string stored;
        for (int byte; (byte = std::fgetc(file)) != EOF;) stored.push_back(static_cast<char>(byte));
        EXPECT_EQ(stored, c.data);
        EXPECT_EQ(rest_of(input.stream), c.remainder);
    } else {
        EXPECT_EQ(length, 0);
    }
    std::fclose(file);
}

// After a match the scan takes two more bytes. They are normally dropped, CR LF or not:
// "--XyZcdef" leaves "ef". If the first is a dash both are put back, so "--XyZ-x" leaves "-x";
// with fewer than two the result is PARSE_IO. A failed partial match gives up only its first byte:
// in "---XyZ" the scan restarts at the second dash and finds the boundary, leaving "-" as data.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundaryScan,
    testing::Values(
        ScanCase{"PlainData", "hello\r\n--XyZ\r\nnext", false, PARSE_OK, "hello", "next"},
        ScanCase{"EmptyData", "\r\n--XyZ\r\nnext", false, PARSE_OK, "", "next"},
        ScanCase{"FirstBoundaryNeedsNoCrLf", "preamble--XyZ\r\nnext", true, PARSE_OK, "preamble", "next"},
        ScanCase{"FirstBoundaryAfterCrLf", "\r\n--XyZ\r\nnext", true, PARSE_OK, "\r\n", "next"},
        ScanCase{"NulBytesStay", "a\0b\0\r\n--XyZ\r\n"s, false, PARSE_OK, "a\0b\0"s, ""},
        ScanCase{"TrailingCrStays", "data\r\r\n--XyZ\r\n", false, PARSE_OK, "data\r", ""},
        ScanCase{"FailedMatchResumesAtSecondByte", "\r\n-\r\n--XyZ\r\n", false, PARSE_OK, "\r\n-", ""},
        ScanCase{"OtherBoundaryStaysInData", "a\r\n--XyQ\r\nb\r\n--XyZ\r\n", false, PARSE_OK, "a\r\n--XyQ\r\nb",
                 ""},
        ScanCase{"BoundaryPrefixStaysInData", "a\r\n--Xy\r\n--XyZ\r\n", false, PARSE_OK, "a\r\n--Xy", ""},
        ScanCase{"FirstScanResumesInsideDashes", "---XyZ\r\n", true, PARSE_OK, "-", ""},
        ScanCase{"BoundaryInsideLineEndsData", "ab\r\n--XyZcdef", false, PARSE_OK, "ab", "ef"},
        ScanCase{"DashAfterBoundaryIsPushedBack", "ab\r\n--XyZ--\r\n", false, PARSE_OK, "ab", "--\r\n"},
        ScanCase{"DashThenOtherIsPushedBack", "ab\r\n--XyZ-x", false, PARSE_OK, "ab", "-x"},
        ScanCase{"OtherTwoBytesAreDropped", "ab\r\n--XyZx-rest", false, PARSE_OK, "ab", "rest"},
        ScanCase{"NoBoundaryIsIo", "ab\r\n--XyQ", false, PARSE_IO, "", ""},
        ScanCase{"IncompleteBoundaryIsIo", "ab\r\n--Xy", false, PARSE_IO, "", ""},
        ScanCase{"OneByteAfterBoundaryIsIo", "ab\r\n--XyZ-", false, PARSE_IO, "", ""},
        ScanCase{"NothingAfterBoundaryIsIo", "ab\r\n--XyZ", false, PARSE_IO, "", ""},
        ScanCase{"EmptyBodyIsIo", "", false, PARSE_IO, "", ""}),
    label_of<ScanCase>);

TEST(BoundaryScanLength, BoundaryBeyondDeclaredLengthIsNotSeen) {
    std::string body = "ab\r\n--XyZ\r\n";
    // The body has 11 bytes, so 8 are declared. They end after "--Xy", and the scan must fail
    // there without taking the "Z" from the input.
    BodyInput input(body, static_cast<int32_t>(body.size()) - 3);
    int length = -1;
    EXPECT_EQ(req_read_to_boundary(&input.stream, nullptr, nullptr, &length, false), PARSE_IO);
    EXPECT_EQ(input.remainder(), "Z\r\n");
}

TEST(BoundaryScanLength, AnEmptyBoundaryIsJustTheDashes) {
    BodyInput input("ab\r\n--\r\nrest");
    // Set after BodyInput, whose constructor installs "XyZ". The delimiter is now CR LF and two
    // dashes, and the CR LF behind it is the pair that gets dropped.
    requestEnv.multipartBoundary = const_cast<char*>("");
    char* buffer = nullptr;
    int length = 0;
    ASSERT_EQ(req_read_to_boundary(&input.stream, nullptr, &buffer, &length, false), PARSE_OK);
    EXPECT_EQ(std::string(buffer), "ab");
    req_free(buffer);
    EXPECT_EQ(rest_of(input.stream), "rest");
}

// The memory sink keeps room for a terminator: 255 bytes fit the first 256,
// the 256th byte doubles the buffer to 512 (the second allocation), and a
// failed shrink at the end keeps the larger buffer.
struct GrowthCase {
    const char* label;
    size_t dataBytes;
    // Counted from 1 from the moment the test arms the seam; 0 lets every allocation succeed.
    long failingAllocation;
    ParseResult result;
};

void PrintTo(const GrowthCase& c, std::ostream* out) { *out << c.label; }

class MemorySinkGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(MemorySinkGrowth, DoublesWhenTerminatorWouldNotFit) {
    const GrowthCase& c = GetParam();
    std::string data(c.dataBytes, '\0');
    // Since 7 is odd, 256 steps run through every byte value, NUL, CR and LF included. Neighbours
    // differ by 7, so CR LF never occurs inside the data.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7);
    BodyInput input(data + "\r\n--XyZ\r\n");
    // Armed last before the scan, so that the scan's first allocation is number 1.
    req_alloc_fail_at(c.failingAllocation);
    char* buffer = nullptr;
    int length = -1;
    ASSERT_EQ(req_read_to_boundary(&input.stream, nullptr, &buffer, &length, false), c.result);
    req_alloc_fail_at(0);
    if (c.result != PARSE_OK) {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0);
        return;
    }
    ASSERT_EQ(length, static_cast<int>(c.dataBytes));
    EXPECT_EQ(std::string(buffer, c.dataBytes), data);
    EXPECT_EQ(buffer[length], '\0');
    req_free(buffer);
}

// With 255 bytes no growth is needed, so failing allocation 2 loses nothing; with 256 that
// allocation is the growth to 512 and its failure ends the scan. Likewise 511 bytes survive a
// failure of allocation 3, while 512 bytes need it to grow again.
INSTANTIATE_TEST_SUITE_P(Cases, MemorySinkGrowth,
                         testing::Values(GrowthCase{"FirstBufferFails", 0, 1, PARSE_NO_MEMORY},
                                         GrowthCase{"Bytes255FitFirstBuffer", 255, 2, PARSE_OK},
                                         GrowthCase{"Byte256GrowsTheBuffer", 256, 2, PARSE_NO_MEMORY},
                                         GrowthCase{"FailedShrinkKeepsData", 256, 3, PARSE_OK},
                                         GrowthCase{"Bytes511FitSecondBuffer", 511, 3, PARSE_OK},
                                         GrowthCase{"Byte512GrowsAgain", 512, 3, PARSE_NO_MEMORY},
                                         GrowthCase{"LargeFieldGrowsRepeatedly", 100000, 0, PARSE_OK}),
                         label_of<GrowthCase>);

// A full disk must not pass for a complete upload.
TEST(BoundaryScanFile, FailedWriteIsIo) {
    FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full on this machine";
    // Without buffering a write fails while the scan is still running; with it, some of the
    // failure could stay hidden until the file is closed.
    std::setvbuf(full, nullptr, _IONBF, 0);
    BodyInput input(std::string(10000, 'x') + "\r\n--XyZ\r\n");
    int length = -1;
    EXPECT_EQ(req_read_to_boundary(&input.stream, full, nullptr, &length, false), PARSE_IO);
    EXPECT_EQ(length, 0);
    std::fclose(full);
}

}  // namespace
