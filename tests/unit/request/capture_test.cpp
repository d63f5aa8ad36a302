// The request capture file: its exact bytes, round trips with uploads, and
// the reader's behaviour on wrong, cut and hostile files and on allocation
// failure.
#include "request.h"

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "entry_store.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The twenty environment strings in file order, as the fixture sets them.
constexpr char* RequestEnv::*kEnvFields[] = {
    &RequestEnv::serverSoftware, &RequestEnv::serverName,     &RequestEnv::gatewayInterface,
    &RequestEnv::serverProtocol, &RequestEnv::serverPort,     &RequestEnv::requestMethod,
    &RequestEnv::pathInfo,       &RequestEnv::pathTranslated, &RequestEnv::scriptName,
    &RequestEnv::queryString,    &RequestEnv::remoteHost,     &RequestEnv::remoteAddr,
    &RequestEnv::authType,       &RequestEnv::remoteUser,     &RequestEnv::remoteIdent,
    &RequestEnv::contentType,    &RequestEnv::httpAccept,     &RequestEnv::httpUserAgent,
    &RequestEnv::httpReferer,    &RequestEnv::httpCookie,
};
// One index serves both kEnvFields and kEnvValues, so the two must stay in the same order. The
// assertion checks the length of the field list only; a string left out of kEnvValues would become
// a null pointer there.
constexpr int kEnvFieldCount = 20;
static_assert(sizeof kEnvFields / sizeof kEnvFields[0] == kEnvFieldCount);

// Absent variables are "" (remoteHost, authType, remoteUser, remoteIdent, httpReferer).
const char* const kEnvValues[kEnvFieldCount] = {
    "quadcam-httpd/1.0",
    "cam.local",
    "CGI/1.1",
    "HTTP/1.1",
    "8080",
    "POST",
    "/info",
    "/srv/www/info",
    "/cgi-bin/show_request.cgi",
    "format=json",
    "",
    "127.0.0.1",
    "",
    "",
    "",
    "multipart/form-data",
    "*/*",
    "curl/8.5",
    "",
    "sid=42; theme=dark",
};
// Position of contentType in kEnvFields. It needs its own name because the fixture stores this
// string in contentTypeBuffer.
constexpr int kContentTypeField = 15;
// Four different bytes, so that a wrong byte order cannot go unnoticed; in the file they read 04
// 03 02 01.
constexpr int32_t kContentLength = 0x01020304;
// Where the fixture puts the boundary inside contentTypeBuffer, well behind the end of
// "multipart/form-data" and its terminator.
constexpr int kBoundaryOffset = 64;

// Builds capture-file bytes by hand, independently of the writer.
struct CaptureBytes {
    std::string bytes;

    // Appends four bytes, lowest first. Going through uint32_t gives negative values their two's
    // complement bytes: -2 becomes fe ff ff ff.
    CaptureBytes& word(int32_t value) {
        auto bits = static_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
        return *this;
    }
    // A length word and then the bytes, without a terminator: "CGIC2.0" takes 4 + 7 = 11 bytes.
    CaptureBytes& text(std::string_view s) {
        word(static_cast<int32_t>(s.size()));
        bytes.append(s);
        return *this;
    }
    // Bytes without a length word, for upload data and for files that are broken on purpose.
    CaptureBytes& raw(std::string_view s) {
        bytes.append(s);
        return *this;
    }
    // One entry group; data is written only with a non-zero flag.
    CaptureBytes& entry(std::string_view name, std::string_view value, std::string_view fileName,
                        std::string_view contentType, int32_t valueLength, int32_t dataFlag,
                        std::string_view data = {}) {
        // Neither valueLength nor dataFlag is checked against data, so a test can write an entry
        // that contradicts itself.
        text(name).text(value).text(fileName).text(contentType).word(valueLength).word(dataFlag);
        return raw(data);
    }
    size_t size() const { return bytes.size(); }
};

// The whole file up to the first entry. Entries follow directly, with no count and no end mark, so
// these bytes alone are already a complete file.
CaptureBytes header_bytes(std::string_view version = "CGIC2.0") {
    CaptureBytes file;
    file.text(version);
    for (const char* value : kEnvValues) file.text(value);
    return file.word(kContentLength);
}

// A file that cannot be opened gives an empty string, the same as an empty file; tests that care
// about the difference check for existence separately.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Upload bytes no other test or process writes: leftover temporary files of
// a read are recognised by their content, whatever else runs beside us.
std::string marker_bytes(std::string_view tag, size_t size) {
    // Keeps two calls with the same tag apart within the process, as the process id does between
    // processes.
    static int serial = 0;
    std::string seed = "capture-test:" + std::to_string(::getpid()) + ":" + std::to_string(++serial) + ":" +
                       std::string(tag) + ":";
    std::string bytes;
    // The NUL and 0xff bytes show that the data is handled as binary. The seed comes first, so
    // even the beginning of the data identifies it.
    for (size_t i = 0; bytes.size() < size; ++i) bytes += seed + std::to_string(i) + '\0' + '\xff';
    bytes.resize(size);
    return bytes;
}

// Temporary upload files whose bytes begin like data (a cut copy included).
int temp_files_holding(const std::string& data) {
    // Comparing only the beginning also finds a copy that was cut off later. Data shorter than 64
    // bytes is compared whole.
    std::string head = data.substr(0, 64);
    glob_t found{};
    int count = 0;
    if (::glob("/tmp/cgic??????", 0, nullptr, &found) == 0) {
        // rfind with position 0 matches only at the very start of the file; each match adds 1 to
        // the count.
        for (size_t i = 0; i < found.gl_pathc; ++i) count += read_file(found.gl_pathv[i]).rfind(head, 0) == 0;
    }
    ::globfree(&found);
    return count;
}

// A copy of one list entry, so that it stays usable after the entry itself is freed.
struct EntryView {
    std::string name, value;
    int32_t valueLength;
    std::string fileName, contentType, tempFileName;
    std::optional<std::string> data;  // the temporary file's bytes, for uploads
};

std::vector<EntryView> entries() {
    std::vector<EntryView> views;
    for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
        EntryView view{e->name, e->value, e->valueLength, e->fileName, e->contentType, e->tempFileName, {}};
        // Entries without a temporary file keep data unset, which differs from an upload with an
        // empty file, whose data is set to "".
        if (!view.tempFileName.empty()) view.data = read_file(view.tempFileName);
        views.push_back(view);
    }
    return views;
}

// The directory iterator has a descriptor of its own that may be counted as well. It is there at
// each call, so comparing two results is still exact.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Fills the global requestEnv with known values before each test and clears it afterwards. Besides
// the test's own checks it verifies that no descriptor stays open, so every test here also looks
// for leaked files.
class Capture : public testing::Test {
protected:
    void SetUp() override {
        // Taken before anything else, to be compared with the count at the end of TearDown.
        descriptors_ = open_descriptors();
        ASSERT_TRUE(scratch_.made());
        capturePath_ = dir_ + "/request.cap";
        for (int i = 0; i < kEnvFieldCount; ++i) requestEnv.*kEnvFields[i] = const_cast<char*>(kEnvValues[i]);
        std::memset(requestEnv.contentTypeBuffer, 0, sizeof requestEnv.contentTypeBuffer);
        std::strcpy(requestEnv.contentTypeBuffer, kEnvValues[kContentTypeField]);
        std::strcpy(requestEnv.contentTypeBuffer + kBoundaryOffset, "XyZ");
        // The loop above pointed this field at a literal; here it gets the buffer that also holds
        // the boundary.
        requestEnv.contentType = requestEnv.contentTypeBuffer;
        requestEnv.multipartBoundary = requestEnv.contentTypeBuffer + kBoundaryOffset;
        requestEnv.contentLength = kContentLength;
        requestEnv.entries = nullptr;
        requestEnv.restored = false;
    }

    void TearDown() override {
        req_alloc_fail_at(0);
        // Comes after the seam is switched off and before the fields are reset, because it still
        // needs the entry list and whatever strings a read has installed.
        req_free_resources();
        // The next test must not find pointers into memory that was just released.
        for (auto field : kEnvFields) requestEnv.*field = const_cast<char*>("");
        requestEnv.multipartBoundary = const_cast<char*>("");
        EXPECT_EQ(open_descriptors(), descriptors_) << "a file was left open";
    }

    // Appends an entry built in the layer's entry store, as a decoder would.
    void add_entry(std::string_view name, std::string_view value, int32_t valueLength,
                   std::string_view fileName = {}, std::string_view contentType = {},
                   const std::string& tempFileName = {}) {
        // The entry has to come from the entry store, since req_free_resources releases the list
        // later.
        FormEntry* entry = req_store_entry(
            EntryTexts{name, value, false, valueLength, fileName, contentType, tempFileName});
        ASSERT_NE(entry, nullptr);
        // Walks to the last link, so entries keep the order in which they were added; an empty
        // list needs no special case because the first link is the list head itself.
        FormEntry** link = &requestEnv.entries;
        while (*link != nullptr) link = &(*link)->next;
        *link = entry;
    }

    // An upload entry whose spooled file (in the test's directory) holds data.
    void add_upload(std::string_view name, std::string_view fileName, std::string_view contentType,
                    const std::string& data) {
        // The number gives each upload of a test its own file. The file lies in the scratch
        // directory and not under /tmp/cgic, so temp_files_holding does not see it.
        std::string path = dir_ + "/upload" + std::to_string(++uploads_);
        write_file(path, data);
        // For an upload the value text is empty and valueLength is the size of the file.
        add_entry(name, "", static_cast<int32_t>(data.size()), fileName, contentType, path);
    }

    void expect_environment_is(const char* const* values) {
        for (int i = 0; i < kEnvFieldCount; ++i) {
            EXPECT_STREQ(requestEnv.*kEnvFields[i], values[i]) << "field " << i;
        }
    }

    // The state a failed read must leave behind: no entries from the old request or from the file,
    // and no claim that a request was restored.
    void expect_discarded_request() {
        EXPECT_EQ(requestEnv.entries, nullptr);
        EXPECT_FALSE(requestEnv.restored);
    }

    quadcam::test::ScratchDir scratch_{"capture"};
    // Refers to a string owned by scratch_, which therefore has to be declared first.
    const std::string& dir_ = scratch_.path();
    std::string capturePath_;
    int uploads_ = 0;
    int descriptors_ = 0;
};

// ---- the file's bytes -------------------------------------------------------

TEST_F(Capture, RequestWithoutEntriesIsExactlyTheHeader) {
    ASSERT_EQ(req_capture_write(capturePath_.c_str()), CAPTURE_OK);

    // Spelled out, so that byte order and field order are checked by eye as well.
    std::string golden = "\x07\0\0\0CGIC2.0"s + "\x11\0\0\0quadcam-httpd/1.0"s;
    // 0x07 is the length of "CGIC2.0" and 0x11, or 17, that of "quadcam-httpd/1.0". Only this
    // prefix is spelled out; the next check compares the whole file with the hand-built header.
    EXPECT_EQ(read_file(capturePath_).substr(0, golden.size()), golden);
    EXPECT_EQ(read_file(capturePath_), header_bytes().bytes);
    EXPECT_EQ(read_file(capturePath_).substr(read_file(capturePath_).size() - 4), "\x04\x03\x02\x01"s);
}

// The file holds the request's cookies and uploads. With no umask to narrow
// it, the mode is the writer's own.
TEST_F(Capture, NewFileIsReadableAndWritableByItsOwnerOnly) {
    const mode_t saved = ::umask(0);
    const CaptureResult result = req_capture_write(capturePath_.c_str());
    ::umask(saved);
    ASSERT_EQ(result, CAPTURE_OK);
    struct stat info {};
    ASSERT_EQ(::stat(capturePath_.c_str(), &info), 0);
    // The mask covers the set-id and sticky bits too, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(Capture, AbsentVariableIsWordZeroAndComesBackEmpty) {
    requestEnv.remoteUser = const_cast<char*>("");
    requestEnv.httpCookie = const_cast<char*>("");
    requestEnv.contentLength = -2;
    ASSERT_EQ(req_capture_write(capturePath_.c_str()), CAPTURE_OK);
    std::string file = read_file(capturePath_);
    // The last eight bytes are the zero length of the empty cookie, with no text after it, and
    // then -2 as a word.
    EXPECT_EQ(file.substr(file.size() - 8), "\0\0\0\0\xfe\xff\xff\xff"s);  // httpCookie, contentLength

    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    EXPECT_STREQ(requestEnv.httpCookie, "");
    EXPECT_STREQ(requestEnv.remoteUser, "");
    EXPECT_EQ(requestEnv.contentLength, -2);
}

TEST_F(Capture, ValueWithNulIsSavedUpToItWithItsLengthUnchanged) {
    // The text is five bytes long with a NUL in the middle. The file stores it as "ab" with length
    // word 2, while the separate value length stays 5.
    add_entry("note", "ab\0cd"s, 5);
    ASSERT_EQ(req_capture_write(capturePath_.c_str()), CAPTURE_OK);
    EXPECT_EQ(read_file(capturePath_), header_bytes().entry("note", "ab", "", "", 5, 0).bytes);

    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    auto restored = entries();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].value, "ab");
    EXPECT_EQ(restored[0].valueLength, 5);
}

TEST_F(Capture, UploadWhoseFileCannotBeOpenedIsSavedWithoutData) {
    // The directory "gone" does not exist, so the writer cannot open the upload. The entry is
    // still written with its length of 12, but with data flag 0 and no bytes.
    add_entry("photo", "", 12, "cam.jpg", "image/jpeg", dir_ + "/gone/upload");
    ASSERT_EQ(req_capture_write(capturePath_.c_str()), CAPTURE_OK);
    EXPECT_EQ(read_file(capturePath_), header_bytes().entry("photo", "", "cam.jpg", "image/jpeg", 12, 0).bytes);

    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    auto restored = entries();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].valueLength, 12);
    EXPECT_EQ(restored[0].tempFileName, "");
    // It keeps its file name, yet is no upload.
    char fileName[16];
    EXPECT_EQ(req_form_file_name("photo", fileName, sizeof fileName), FORM_OK);
    EXPECT_STREQ(fileName, "cam.jpg");
    // Starts at -1 to show that the call sets the size to 0 even when it reports that the entry is
    // not a file.
    int32_t size = -1;
    EXPECT_EQ(req_form_file_size("photo", &size), FORM_NOT_A_FILE);
    EXPECT_EQ(size, 0);
}

TEST_F(Capture, RestoredValueLengthIsTakenUncheckedAndNeverBoundsTheValue) {
    write_file(capturePath_, header_bytes().entry("a", "ab", "", "", 1000000, 0).bytes);
    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    auto restored = entries();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].valueLength, 1000000);
    int32_t needed = 0;
    EXPECT_EQ(req_form_string_space_needed("a", &needed), FORM_OK);
    // Two characters and a terminator. The size comes from the text itself and not from the stored
    // length of 1000000, which would lead far beyond it.
    EXPECT_EQ(needed, 3);
    char** values = nullptr;
    ASSERT_EQ(req_form_string_all("a", &values), FORM_OK);
    EXPECT_STREQ(values[0], "ab");
    req_string_array_free(values);
}

// ---- round trips --------------------------------------------------------------

TEST_F(Capture, RoundTripRestoresEveryEntryAndEachUploadsOwnBytes) {
    std::string first = marker_bytes("first", 3000);  // several pieces
    std::string second = marker_bytes("second", 300);
    add_entry("title", "cameras", 7);
    add_upload("file", "a.bin", "application/octet-stream", first);
    add_upload("file", "b.txt", "text/plain", second);
    add_entry("empty", "", 0);
    ASSERT_EQ(req_capture_write(capturePath_.c_str()), CAPTURE_OK);
    // Drops the original entries first, so that what is checked below can only come from the file.
    req_free_resources();

    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    EXPECT_TRUE(requestEnv.restored);
    expect_environment_is(kEnvValues);
    EXPECT_EQ(requestEnv.contentLength, kContentLength);
    auto restored = entries();
    ASSERT_EQ(restored.size(), 4u);
    EXPECT_EQ(restored[0].name, "title");
    EXPECT_EQ(restored[0].value, "cameras");
    EXPECT_EQ(restored[0].valueLength, 7);
    EXPECT_EQ(restored[0].tempFileName, "");
    EXPECT_EQ(restored[1].name, "file");
    EXPECT_EQ(restored[1].fileName, "a.bin");
    EXPECT_EQ(restored[1].contentType, "application/octet-stream");
    EXPECT_EQ(restored[1].valueLength, 3000);
    // Both uploads share the name "file", so comparing each one's bytes shows that their data was
    // not swapped or run together.
    EXPECT_EQ(restored[1].data, first);
    EXPECT_EQ(restored[2].fileName, "b.txt");
    EXPECT_EQ(restored[2].contentType, "text/plain");
    EXPECT_EQ(restored[2].data, second);
    EXPECT_EQ(restored[3].name, "empty");
    EXPECT_EQ(restored[3].tempFileName, "");
    // Indexes 1 and 2 are the uploads. Their data lies in new temporary files of the reader's own,
    // which only the owner may read or write.
    for (int upload : {1, 2}) {
        const std::string& path = restored[upload].tempFileName;
        EXPECT_EQ(path.rfind("/tmp/cgic", 0), 0u) << path;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    req_free_resources();
    // Releasing the request must also delete the temporary files that the read created.
    EXPECT_EQ(temp_files_holding(first), 0);
    EXPECT_EQ(temp_files_holding(second), 0);
}

TEST_F(Capture, RestoredRequestIsSavedAgainToTheSameBytes) {
    add_upload("file", "a.bin", "application/octet-stream", marker_bytes("again", 100));
    ASSERT_EQ(req_capture_write(capturePath_.c_str()), CAPTURE_OK);
    std::string saved = read_file(capturePath_);
    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    std::string again = dir_ + "/again.cap";
    // The second write takes the upload's bytes from the temporary file made by the read, so equal
    // files show that nothing was lost on the way.
    ASSERT_EQ(req_capture_write(again.c_str()), CAPTURE_OK);
    EXPECT_EQ(read_file(again), saved);
}

TEST_F(Capture, DataFlagTwoIsReadLikeOne) {
    // Any non-zero flag means that data follows; its size is the value length, here 3.
    write_file(capturePath_, header_bytes().entry("f", "", "x.bin", "", 3, 2, "abc").bytes);
    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    auto restored = entries();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].data, "abc");
}

TEST_F(Capture, UploadOfLengthZeroGetsAnEmptyFile) {
    write_file(capturePath_,
               header_bytes().entry("f", "", "x.bin", "", 0, 1).entry("g", "1", "", "", 1, 0).bytes);
    // The flag is set but no data bytes follow. The second entry shows that reading goes on right
    // behind the flag.
    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    auto restored = entries();
    ASSERT_EQ(restored.size(), 2u);
    // Set but empty: the upload has a temporary file, unlike an entry without data.
    EXPECT_EQ(restored[0].data, "");
    EXPECT_EQ(restored[1].value, "1");
}

TEST_F(Capture, LongContentTypeIsKeptWholeAndBoundaryUntouched) {
    // Far longer than the 64 bytes in front of the boundary, so copying it into contentTypeBuffer
    // would overwrite the boundary.
    std::string longType(2000, 't');
    CaptureBytes file;
    file.text("CGIC2.0");
    for (int i = 0; i < kEnvFieldCount; ++i) file.text(i == kContentTypeField ? longType : kEnvValues[i]);
    file.word(0);
    write_file(capturePath_, file.bytes);
    char* boundary = requestEnv.multipartBoundary;

    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    EXPECT_EQ(requestEnv.contentType, longType);
    // Compares the pointers: the read must leave the field where it was, not only keep equal text.
    EXPECT_EQ(requestEnv.multipartBoundary, boundary);
    EXPECT_STREQ(requestEnv.multipartBoundary, "XyZ");
}

TEST_F(Capture, SecondReadReplacesTheFirst) {
    std::string firstData = marker_bytes("replaced", 64);
    write_file(capturePath_, header_bytes().entry("f", "", "a", "", 64, 1, firstData).bytes);
    std::string other = dir_ + "/other.cap";
    write_file(other, header_bytes().entry("g", "2", "", "", 1, 0).bytes);

    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    // Makes sure that the file is there to begin with; otherwise the zero after the second read
    // would prove nothing.
    ASSERT_EQ(temp_files_holding(firstData), 1);
    ASSERT_EQ(req_capture_read(other.c_str()), CAPTURE_OK);
    EXPECT_EQ(temp_files_holding(firstData), 0);
    auto restored = entries();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].name, "g");
}

// Lowers the file size limit of this process for one scope, so that writes
// past it fail (with SIGXFSZ ignored) as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The soft limit can be set only up to the hard one, so a lower hard limit makes the
        // object unusable and ok() false.
        ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0 &&
              (saved_.rlim_max == RLIM_INFINITY || saved_.rlim_max >= bytes);
        // oldHandler_ is still SIG_ERR here, which tells the destructor that nothing was changed
        // and nothing is to be restored.
        if (!ok_) return;
        // The signal's default action would end the process; ignored, it lets the write fail with
        // an error instead. It must be set before the limit is lowered.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit changes, because an ordinary process could not raise the hard limit
        // again.
        lowered.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        if (oldHandler_ == SIG_ERR) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
    sighandler_t oldHandler_ = SIG_ERR;
};

// ---- failed writes --------------------------------------------------------------

TEST_F(Capture, WriteToUncreatablePathFails) {
    EXPECT_EQ(req_capture_write((dir_ + "/missing/request.cap").c_str()), CAPTURE_IO);
}

TEST_F(Capture, WriteThatFailsOnCloseLeavesNoFileAtPath) {
    // A link to /dev/full: every write is accepted into the buffer, the flush
    // on close fails, and deleting the path removes only the link.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    ASSERT_EQ(::symlink("/dev/full", capturePath_.c_str()), 0);
    EXPECT_EQ(req_capture_write(capturePath_.c_str()), CAPTURE_IO);
    // Looks at the link itself. A check that followed it would find /dev/full, or nothing if only
    // the target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(capturePath_)));
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(Capture, WriteThatRunsOutOfRoomMidwayLeavesNoFileAtPath) {
    // The upload file is written before the limit applies. At 64 KiB it is eight times the limit
    // of 8192 bytes, so the capture breaks off inside its data.
    add_upload("file", "big.bin", "", marker_bytes("big", 64 * 1024));
    CaptureResult result;
    {
        // The limit holds for the whole process, so its scope covers just the call under test and
        // ends before results are reported.
        FileSizeLimit limit(8192);
        if (!limit.ok()) GTEST_SKIP() << "cannot lower the file size limit";
        result = req_capture_write(capturePath_.c_str());
    }
    EXPECT_EQ(result, CAPTURE_IO);
    EXPECT_FALSE(fs::exists(capturePath_));
}

// ---- failed reads ---------------------------------------------------------------

TEST_F(Capture, UploadThatCannotBeSpooledFailsAndLeavesNoTemporaryFile) {
    std::string data = marker_bytes("unspooled", 64 * 1024);
    // The capture file itself is complete and is written before the limit is lowered; only the
    // reader's temporary file runs into the limit.
    write_file(capturePath_, header_bytes().entry("file", "", "big.bin", "", 64 * 1024, 1, data).bytes);
    CaptureResult result;
    {
        FileSizeLimit limit(8192);
        if (!limit.ok()) GTEST_SKIP() << "cannot lower the file size limit";
        result = req_capture_read(capturePath_.c_str());
    }
    EXPECT_EQ(result, CAPTURE_IO);
    expect_discarded_request();
    // The part that could still be written, up to 8192 bytes, would be recognised by its first 64
    // bytes.
    EXPECT_EQ(temp_files_holding(data), 0);
}

TEST_F(Capture, MissingFileFailsAndStillDropsTheOldEntries) {
    std::string data = marker_bytes("old", 32);
    char oldUpload[kTempPathBytes];
    // Creates a real temporary file and fills in its path, so the old entry owns an upload just as
    // a decoded request would.
    ASSERT_EQ(req_make_temp_file(oldUpload), PARSE_OK);
    write_file(oldUpload, data);
    add_entry("file", "", 32, "a", "", oldUpload);

    EXPECT_EQ(req_capture_read((dir_ + "/no-such.cap").c_str()), CAPTURE_IO);
    expect_discarded_request();
    // The old request is given up together with its temporary file, even though the new file
    // cannot be opened.
    EXPECT_FALSE(fs::exists(oldUpload));
    // The environment, in contrast, is replaced only after a good version string has been read.
    expect_environment_is(kEnvValues);
}

// Test names of the case tables: each case carries its own label.
template <typename Case>
std::string label_of(const testing::TestParamInfo<Case>& caseInfo) {
    return caseInfo.param.label;
}

struct VersionCase {
    const char* label;
    std::string version;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.label; }

// Combines the request fixture with a table of version strings that must be refused.
class WrongVersion : public Capture, public testing::WithParamInterface<VersionCase> {};

TEST_P(WrongVersion, IsRefusedWithAnEmptyList) {
    add_entry("old", "1", 1);
    // Everything after the version is well formed, so the version alone can be the reason for
    // refusing the file.
    write_file(capturePath_, header_bytes(GetParam().version).entry("f", "1", "", "", 1, 0).bytes);
    EXPECT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_WRONG_VERSION);
    // The entry "old" must be gone as well, although nothing took its place.
    expect_discarded_request();
    expect_environment_is(kEnvValues);
}

// Length and letter case both count. "TrailingNul" has eight bytes and would look equal to a
// comparison that stops at the NUL; the other wrong lengths are one byte short and one byte long.
const VersionCase kWrongVersions[] = {
    {"FirstByte", "XGIC2.0"},      {"LastByte", "CGIC2.1"}, {"LowerCase", "cgic2.0"},
    {"OneLetterCase", "CGIc2.0"},  {"Shorter", "CGIC2."},   {"Longer", "CGIC2.0 "},
    {"TrailingNul", "CGIC2.0\0"s}, {"Empty", ""},
};
INSTANTIATE_TEST_SUITE_P(Capture, WrongVersion, testing::ValuesIn(kWrongVersions), label_of<VersionCase>);

// A file of two uploads (the second one cut or corrupted by each case); the
// first upload's bytes tell whether a failed read left its temporary file.
struct DamageCase {
    const char* label;
    CaptureResult expected;
    // How many entries the list holds afterwards: 1 when the first upload survives, 0 when the
    // request is discarded.
    size_t restoredEntries;
    // True when reading fails before the version is accepted, in which case the environment keeps
    // its old values.
    bool versionBad;
    // Makes the damaged file from the whole one and the offsets of its parts.
    std::string (*damage)(const std::string& whole, const std::vector<size_t>& at);
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.label; }

// Indexes into the offset list that check() fills, naming the places of the file where a case can
// cut or overwrite it. kPartCount gives the size of that list.
enum Part {
    kEnvStart,
    kLengthWord,
    kSecondName,
    kSecondValue,
    kSecondLength,
    kSecondFlag,
    kSecondData,
    kPartCount
};

class DamagedFile : public Capture, public testing::WithParamInterface<DamageCase> {
protected:
    // Reads the damaged file from a regular file, or through a pipe.
    void check(bool throughPipe);

    // Made anew for each test, so a file left by one test cannot be mistaken for that of another.
    std::string firstData_ = marker_bytes("first-of-two", 1500);
};

// Holds bytes, then its end, in a pipe that the reader opens by its
// /dev/fd path, as reqcapture opens /dev/stdin.
class PipeInput {
public:
    // The same thread fills the pipe and reads it later, so the data must fit in the pipe's
    // buffer; a write beyond it would wait forever.
    explicit PipeInput(const std::string& bytes) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        // All of it fits at once, so nothing waits for the reader.
        ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        // Asks for the real capacity, because raising it to 1 MiB may be refused.
        const int room = ::fcntl(ends[1], F_GETPIPE_SZ);
        size_t written = 0;
        // Data that does not fit is not written at all. Then written differs from the size, the
        // read end is closed and ok() is false. Empty data needs no write and counts as a success.
        while (room > 0 && bytes.size() <= static_cast<size_t>(room) && written < bytes.size()) {
            const ssize_t n = ::write(ends[1], bytes.data() + written, bytes.size() - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        ::close(ends[1]);
        // The write end is closed by now, so the reader meets the end of the data after the last
        // byte instead of waiting for more.
        if (written == bytes.size()) {
            fd_ = ends[0];
        } else {
            ::close(ends[0]);
        }
    }
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;
    ~PipeInput() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The reader opens this path for itself; the descriptor held here must stay open until it has
    // done so.
    std::string path() const { return "/dev/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

TEST_P(DamagedFile, GivesItsResultAndLeavesNothingOnFailure) { check(false); }

// The same damage gives the same result from a pipe, which tells no length
// and is read to its end.
TEST_P(DamagedFile, GivesTheSameResultFromAPipe) { check(true); }

// Builds the whole file piece by piece and notes the offset of each part on the way, lets the case
// damage a copy, and then reads it from the file or the pipe. Both ways share the same
// expectations.
void DamagedFile::check(bool throughPipe) {
    CaptureBytes file = header_bytes();
    std::vector<size_t> at(kPartCount);
    // Behind the version: a length word of 4 bytes and the 7 letters of "CGIC2.0".
    at[kEnvStart] = 11;
    // The content length is the last word of the header, and file holds only the header at this
    // point.
    at[kLengthWord] = file.size() - 4;
    file.entry("file", "", "one.bin", "", 1500, 1, firstData_);
    at[kSecondName] = file.size();
    file.text("second").text("v");
    // The name takes 4 + 6 = 10 bytes, so the value's length word begins right behind it.
    at[kSecondValue] = at[kSecondName] + 10;
    file.text("two.bin").text("");
    at[kSecondLength] = file.size();
    file.word(2000);
    at[kSecondFlag] = file.size();
    file.word(1);
    at[kSecondData] = file.size();
    file.raw(marker_bytes("second-of-two", 2000));
    const std::string damaged = GetParam().damage(file.bytes, at);
    write_file(capturePath_, damaged);
    PipeInput pipe(throughPipe ? damaged : std::string());
    // Without a usable pipe the test cannot say anything, so it stops here; the file variant does
    // not need one.
    ASSERT_TRUE(!throughPipe || pipe.ok());

    EXPECT_EQ(req_capture_read(throughPipe ? pipe.path().c_str() : capturePath_.c_str()), GetParam().expected);
    // Stops the test on a mismatch, because the check below reads the first entry.
    ASSERT_EQ(entries().size(), GetParam().restoredEntries);
    if (GetParam().expected == CAPTURE_OK) {
        EXPECT_TRUE(requestEnv.restored);
        EXPECT_EQ(entries()[0].data, firstData_);
    } else {
        expect_discarded_request();
        // The first upload was spooled completely before the damage in the second entry was met,
        // so its temporary file is the one that could be left behind.
        EXPECT_EQ(temp_files_holding(firstData_), 0);
        // Past the version check the environment is dropped; before it, untouched.
        for (int i = 0; i < kEnvFieldCount; ++i) {
            EXPECT_STREQ(requestEnv.*kEnvFields[i], GetParam().versionBad ? kEnvValues[i] : "");
        }
    }
}

std::string cut(const std::string& whole, size_t length) { return whole.substr(0, length); }

// Overwrites four bytes in place, so the file keeps its length and the other offsets stay right.
std::string with_word(const std::string& whole, size_t offset, int32_t value) {
    std::string damaged = whole;
    CaptureBytes word;
    word.word(value);
    damaged.replace(offset, 4, word.bytes);
    return damaged;
}

using Offsets = const std::vector<size_t>&;
// The place of the damage decides the result. In the header it is CAPTURE_IO. In the second
// entry's name it counts as the end of the list, and the first entry is kept. After the name, up
// to the data flag, it is CAPTURE_NO_MEMORY, and in the upload's data CAPTURE_IO; both discard the
// first entry too. The length 2001 is one more than the 2000 bytes that follow, and a cut at the
// name plus 7 leaves its length word and three of its six letters.
const DamageCase kDamage[] = {
    {"CutInsideVersion", CAPTURE_IO, 0, true, [](const std::string& w, Offsets) { return cut(w, 6); }},
    {"CutInsideEnvironmentString", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kEnvStart] + 7); }},
    {"CutInsideContentLength", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kLengthWord] + 2); }},
    {"EndAfterEntries", CAPTURE_OK, 1, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondName]); }},
    {"CutInsideNameWord", CAPTURE_OK, 1, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondName] + 3); }},
    {"CutInsideNameBytes", CAPTURE_OK, 1, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondName] + 7); }},
    {"CutAfterName", CAPTURE_NO_MEMORY, 0, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondValue]); }},
    {"CutInsideValueLength", CAPTURE_NO_MEMORY, 0, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondLength] + 1); }},
    {"CutBeforeDataFlag", CAPTURE_NO_MEMORY, 0, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondFlag]); }},
    {"CutInsideUploadData", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondData] + 1500); }},
    {"CutBeforeUploadData", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return cut(w, at[kSecondData]); }},
    {"NegativeEnvironmentLength", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kEnvStart], -1); }},
    {"HugeEnvironmentLength", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kEnvStart], INT32_MAX); }},
    {"HugeVersionLength", CAPTURE_IO, 0, true,
     [](const std::string& w, Offsets) { return with_word(w, 0, INT32_MAX); }},
    {"NegativeNameLengthEndsEntries", CAPTURE_OK, 1, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kSecondName], INT32_MIN); }},
    {"HugeNameLengthEndsEntries", CAPTURE_OK, 1, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kSecondName], 0x7fff0000); }},
    {"NegativeValueLength", CAPTURE_NO_MEMORY, 0, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kSecondValue], -5); }},
    {"ValueLongerThanFile", CAPTURE_NO_MEMORY, 0, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kSecondValue], 1 << 30); }},
    {"UploadLongerThanFile", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kSecondLength], 2001); }},
    {"NegativeUploadLength", CAPTURE_IO, 0, false,
     [](const std::string& w, Offsets at) { return with_word(w, at[kSecondLength], -1); }},
};
// Each case runs twice, once from a file and once from a pipe.
INSTANTIATE_TEST_SUITE_P(Capture, DamagedFile, testing::ValuesIn(kDamage), label_of<DamageCase>);

// A length word beyond the end of the file is refused before any allocation,
// so a hostile file cannot make the reader ask for gigabytes.
TEST_F(Capture, LengthBeyondTheFileIsNeverAllocated) {
    CaptureBytes environment;
    // The first environment string claims 2147483647 bytes, but only five follow.
    environment.text("CGIC2.0").word(INT32_MAX).raw("short");
    write_file(capturePath_, environment.bytes);
    // Restarts the count of allocations, so that the number checked below belongs to this read
    // alone.
    req_alloc_fail_at(0);
    EXPECT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_IO);
    EXPECT_EQ(req_alloc_calls(), 1);  // the version string only

    write_file(capturePath_, header_bytes().word(0x7ffffff0).raw("name").bytes);
    req_alloc_fail_at(0);
    // The impossible length is that of an entry's name, which ends the list instead of failing the
    // read.
    EXPECT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    // That is 22: the version, the 20 environment strings and one record. The name would be number
    // 23 and is never asked for.
    EXPECT_EQ(req_alloc_calls(), 1 + kEnvFieldCount + 1);  // header strings and the unfinished record
    EXPECT_EQ(requestEnv.entries, nullptr);
}

// A pipe tells no length, so a length word cannot be checked against it:
// the text grows only as its bytes arrive, and a length beyond them costs at
// most twice what arrived and 64 KiB.
TEST_F(Capture, LengthBeyondWhatAPipeHoldsCostsOnlyWhatArrived) {
    const std::string arrived = marker_bytes("arrived", 100000);
    // 265537 bytes, tiny beside the two gigabytes that the length word claims.
    constexpr size_t kBound = 2 * 100000 + 64 * 1024 + 1;
    CaptureBytes environment;
    environment.text("CGIC2.0").word(INT32_MAX).raw(arrived);
    PipeInput pipe(environment.bytes);
    ASSERT_TRUE(pipe.ok());
    req_alloc_fail_at(0);
    EXPECT_EQ(req_capture_read(pipe.path().c_str()), CAPTURE_IO);
    // Checks the largest single request, since a growing text is allocated several times.
    EXPECT_LE(req_alloc_largest(), kBound);

    // A whole entry comes before the cut name, so the test can tell that the list ended there and
    // kept what it had.
    PipeInput cutName(header_bytes().entry("n", "1", "", "", 1, 0).word(0x7ffffff0).raw(arrived).bytes);
    ASSERT_TRUE(cutName.ok());
    req_alloc_fail_at(0);
    EXPECT_EQ(req_capture_read(cutName.path().c_str()), CAPTURE_OK);
    EXPECT_LE(req_alloc_largest(), kBound);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].value, "1");
}

// Texts longer than the first block of a pipe's text grow to their whole
// length, and an upload streams through as from a regular file.
TEST_F(Capture, LongTextsAndUploadsComeWholeFromAPipe) {
    const std::string value = marker_bytes("long-value", 200000);
    const std::string data = marker_bytes("pipe-upload", 300000);
    const std::string name(70000, 'n');
    CaptureBytes file = header_bytes();
    file.entry(name, value, "big.bin", "application/octet-stream", 300000, 1, data);
    // The texts and the data come to about 570000 bytes, which has to stay below the 1 MiB that
    // PipeInput asks for.
    PipeInput pipe(file.bytes);
    ASSERT_TRUE(pipe.ok());
    ASSERT_EQ(req_capture_read(pipe.path().c_str()), CAPTURE_OK);
    const std::vector<EntryView> restored = entries();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].name, name);
    // The marker text contains NUL bytes and entries() reads the value as a C string, so the
    // expected text is cut at the first NUL in the same way. The upload's data below is compared
    // whole.
    EXPECT_EQ(restored[0].value, std::string(value.c_str()));
    EXPECT_EQ(restored[0].fileName, "big.bin");
    EXPECT_EQ(restored[0].valueLength, 300000);
    EXPECT_EQ(restored[0].data, data);
    expect_environment_is(kEnvValues);
}

// ---- allocation failure ------------------------------------------------------

constexpr long kHeaderAllocations = 1 + kEnvFieldCount;  // version and environment strings

TEST_F(Capture, EveryFailedAllocationOfTheReaderGivesItsCodeAndFreesAll) {
    std::string data = marker_bytes("oom", 700);
    write_file(capturePath_, header_bytes()
                                 .entry("file", "", "a.bin", "image/png", 700, 1, data)
                                 .entry("n", "1", "", "", 1, 0)
                                 .bytes);
    req_alloc_fail_at(0);
    ASSERT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
    // An undisturbed read tells how many allocations there are, so the loop below fails each of
    // them once and needs no change when the reader's number of allocations changes.
    long allocations = req_alloc_calls();
    req_free_resources();

    for (long nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        // Also restarts the count, so nth is counted from the start of this read.
        req_alloc_fail_at(nth);
        CaptureResult result = req_capture_read(capturePath_.c_str());
        req_alloc_fail_at(0);
        // Up to allocation 21 the header is being read and the failure comes out as CAPTURE_IO;
        // from 22 on the entries are being read and it is CAPTURE_NO_MEMORY.
        EXPECT_EQ(result, nth <= kHeaderAllocations ? CAPTURE_IO : CAPTURE_NO_MEMORY);
        expect_discarded_request();
        // Failures after the first upload was spooled must remove its file again.
        EXPECT_EQ(temp_files_holding(data), 0);
        // The fields must read as empty strings after a failure and not point at strings that were
        // freed.
        for (auto field : kEnvFields) EXPECT_STREQ(requestEnv.*field, "");
    }
    // One past the last allocation, so nothing fails. The read succeeds, which shows that the
    // failed ones before it left nothing behind that adds to its allocations.
    req_alloc_fail_at(allocations + 1);
    EXPECT_EQ(req_capture_read(capturePath_.c_str()), CAPTURE_OK);
}

}  // namespace
