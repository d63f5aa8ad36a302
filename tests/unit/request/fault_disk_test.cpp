// A full disk under the layer's temporary files: uploads, restored uploads
// and capture files that do not fit must fail with their I/O code and leave
// no file behind, and the request built so far must still release cleanly.
// Each test runs on a small private tmpfs mounted on /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc.h"
#include "fault_support.h"
#include "request.h"

namespace {

using quadcam::test::PrivateTmp;
using quadcam::test::temp_files;

constexpr char kBoundary[] = "QcBoundary";

std::string field(const std::string& name, const std::string& value) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

std::string upload(const std::string& name, const std::string& data) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + name + ".bin\"\r\n\r\n" + data + "\r\n";
}

std::string closing() { return std::string("--") + kBoundary + "--\r\n"; }

// Since 7 and 26 share no factor, the bytes run through all 26 letters before they repeat: a, h,
// o, v, c and so on. With letters alone the data can hold no CR or dash, so it never looks like a
// boundary.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
    return bytes;
}

class FullDisk : public testing::Test {
protected:
    // A private /tmp of the given mount options, or a skip.
    bool mount_tmp(const char* options) {
        tmp_ = std::make_unique<PrivateTmp>(options);
        return tmp_->ok();
    }

    // The order matters: injection goes off before the release, and the listing of leftovers must
    // come before the reset, while /tmp is still the private one.
    void TearDown() override {
        req_alloc_fail_at(0);
        req_free_resources();
        // A test that was skipped never opened a stream, and fclose must not be given a null
        // pointer.
        if (requestEnv.input != nullptr) std::fclose(requestEnv.input);
        requestEnv.input = nullptr;
        // After a failed mount tmp_ is set but not ok, and /tmp is then the shared one, where
        // files of other processes would be counted.
        if (tmp_ && tmp_->ok()) {
            EXPECT_EQ(temp_files(), std::vector<std::string>{}) << "after the release step";
        }
        tmp_.reset();
    }

    // The multipart body on requestEnv.input, as the entry would have it.
    void set_body(const std::string& body) {
        // The stream made by fmemopen reads straight from this member, so the body must stay alive
        // and unchanged until TearDown closes the stream.
        body_ = body;
        std::snprintf(boundary_, sizeof boundary_, "%s", kBoundary);
        requestEnv.input = fmemopen(body_.data(), body_.size(), "rb");
        requestEnv.contentLength = static_cast<int32_t>(body_.size());
        requestEnv.multipartBoundary = boundary_;
        requestEnv.entries = nullptr;
        requestEnv.restored = false;
    }

    static std::vector<std::string> entry_names() {
        std::vector<std::string> names;
        for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) names.emplace_back(e->name);
        return names;
    }

    std::unique_ptr<PrivateTmp> tmp_;
    std::string body_;
    char boundary_[32];
};

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, and
// that has to be the test body itself.
#define MOUNT_OR_SKIP(options) \
    if (!mount_tmp(options)) GTEST_SKIP() << "no private /tmp: " << tmp_->reason()

TEST_F(FullDisk, UploadLargerThanTheDiskFailsAndLeavesOnlyEarlierEntries) {
    MOUNT_OR_SKIP("size=64k");
    // The 1000 bytes of "small" fit into 64 KiB and the 256 KiB of "big" cannot. The parse stops
    // there, so "after" never becomes an entry.
    set_body(field("a", "1") + upload("small", pattern(1000)) + upload("big", pattern(256 * 1024)) +
             field("after", "x") + closing());
    EXPECT_EQ(req_parse_multipart(), PARSE_IO);
    EXPECT_EQ(entry_names(), (std::vector<std::string>{"a", "small"}));
    // The failed upload's file is gone; the earlier one waits for the release.
    EXPECT_EQ(temp_files().size(), 1u);
}

TEST_F(FullDisk, UploadIntoAFilledDiskFails) {
    MOUNT_OR_SKIP("size=256k");
    // The ballast file uses up the blocks but not the inodes, so the upload's file can be created
    // and the failure comes from writing to it. Its name does not begin with "cgic", so
    // temp_files() leaves it out.
    ASSERT_TRUE(quadcam::test::fill_tmp());
    set_body(field("a", "1") + upload("file", pattern(8192)) + closing());
    EXPECT_EQ(req_parse_multipart(), PARSE_IO);
    EXPECT_EQ(entry_names(), std::vector<std::string>{"a"});
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(FullDisk, UploadWithoutRoomForAnotherFileFails) {
    // The root directory takes the only inode: no file can be created at all.
    MOUNT_OR_SKIP("size=64k,nr_inodes=1");
    // Three bytes would fit easily here, so only the creation of the file can fail, not the
    // writing of its data.
    set_body(field("a", "1") + upload("file", "abc") + closing());
    EXPECT_EQ(req_parse_multipart(), PARSE_IO);
    EXPECT_EQ(entry_names(), std::vector<std::string>{"a"});
}

TEST_F(FullDisk, UploadThatFitsStillSucceeds) {
    MOUNT_OR_SKIP("size=64k");
    std::string data = pattern(32 * 1024);
    // The counterpart of the failing cases: 32 KiB is half of the mount, so a small disk alone
    // must not cause an error.
    set_body(upload("file", data) + closing());
    ASSERT_EQ(req_parse_multipart(), PARSE_OK);
    ASSERT_NE(requestEnv.entries, nullptr);
    EXPECT_EQ(requestEnv.entries->valueLength, static_cast<int32_t>(data.size()));
    struct stat info {};
    ASSERT_EQ(::stat(requestEnv.entries->tempFileName, &info), 0);
    EXPECT_EQ(info.st_size, static_cast<off_t>(data.size()));
}

TEST_F(FullDisk, CaptureWriteThatDoesNotFitLeavesNoFile) {
    MOUNT_OR_SKIP("size=512k");
    set_body(field("a", "1") + upload("file", pattern(100 * 1024)) + closing());
    ASSERT_EQ(req_parse_multipart(), PARSE_OK);
    // The disk is filled only after the parse, so the upload is whole and the capture is the first
    // thing that finds no room.
    ASSERT_TRUE(quadcam::test::fill_tmp());
    EXPECT_EQ(req_capture_write("/tmp/request.cap"), CAPTURE_IO);
    EXPECT_NE(::access("/tmp/request.cap", F_OK), 0);
}

TEST_F(FullDisk, CaptureReadWhoseUploadDoesNotFitLeavesAnEmptyRequest) {
    MOUNT_OR_SKIP("size=512k");
    set_body(field("a", "1") + upload("file", pattern(100 * 1024)) + field("b", "2") + closing());
    ASSERT_EQ(req_parse_multipart(), PARSE_OK);
    ASSERT_EQ(req_capture_write("/tmp/request.cap"), CAPTURE_OK);
    // The release deletes the upload's file and frees its 100 KiB. The fill below must come after
    // it, or the restored upload would find that space again.
    req_free_resources();
    ASSERT_TRUE(quadcam::test::fill_tmp());
    EXPECT_EQ(req_capture_read("/tmp/request.cap"), CAPTURE_IO);
    EXPECT_EQ(requestEnv.entries, nullptr);
    EXPECT_FALSE(requestEnv.restored);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(FullDisk, CaptureReadWithoutRoomForAnotherFileLeavesAnEmptyRequest) {
    MOUNT_OR_SKIP("size=512k,nr_inodes=8");
    set_body(field("a", "1") + upload("file", pattern(1000)) + closing());
    ASSERT_EQ(req_parse_multipart(), PARSE_OK);
    ASSERT_EQ(req_capture_write("/tmp/request.cap"), CAPTURE_OK);
    req_free_resources();
    // Take every inode that is left.
    std::vector<std::string> fillers;
    // Of the 8 inodes the root directory and the capture file hold two, so at most six are left
    // and sixteen attempts are more than enough. Attempts that fail are simply passed over.
    for (int i = 0; i < 16; ++i) {
        std::string path = "/tmp/filler" + std::to_string(i);
        if (FILE* file = std::fopen(path.c_str(), "w")) {
            std::fclose(file);
            fillers.push_back(path);
        }
    }
    char probe[kTempPathBytes];
    // This shows through the layer's own function that no file can be created. Without it a read
    // that succeeds would look like a wrong result rather than a bad setup.
    ASSERT_NE(req_make_temp_file(probe), PARSE_OK) << "an inode is still free";
    EXPECT_EQ(req_capture_read("/tmp/request.cap"), CAPTURE_IO);
    EXPECT_EQ(requestEnv.entries, nullptr);
    EXPECT_FALSE(requestEnv.restored);
}

}  // namespace
