// multipart/form-data bodies through the built stream.cgi: uploads are
// spooled to private temporary files while the endpoint runs and deleted
// when the request ends; a body that cannot be decoded ends the process with
// status 255, no output and no file left. Where root may unshare a mount
// namespace, the program gets a /tmp of its own, so that every file of the
// request is seen, and a small one to fill the disk.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "confhub.h"
#include "quadcam/platform/frame_ring.h"
#include "support/cgi_process.h"
#include "support/private_device.h"

namespace quadcam::test {
namespace {

const char kMultipart[] = "multipart/form-data; boundary=XyZ";

std::string upload_body(const std::string& data) {
    return "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
           "hello\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"upload\"; filename=\"a.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           data + "\r\n--XyZ--\r\n";
}

// Upload data unique to this test process, so its files are told apart
// from those of tests running beside it.
std::string marked_data(size_t bytes) {
    std::string data = "upload-of-" + std::to_string(::getpid()) + "\r\n";
    while (data.size() < bytes) data.push_back(static_cast<char>(data.size() * 31));
    data.resize(bytes);
    return data;
}

std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Paths of the cgic* files in directory whose bytes start like data.
std::vector<std::string> uploads_in(const std::string& directory, const std::string& data) {
    return request_temp_files(directory, data.substr(0, 24));
}

class MultipartProcess : public PrivateDevice {
protected:
    // Outside /tmp (the build tree may lie in /tmp): a program with a
    // private /tmp still finds its device and its own copy of the binary.
    MultipartProcess() : PrivateDevice("multipart", "/var/tmp", "device") {}

    void SetUp() override {
        PrivateDevice::SetUp();
        if (HasFatalFailure()) return;
        for (auto [key, value] : {std::pair{"slave.chn_order", "1,2,3,4"}, {"event.motion.mdmode", "off"}}) {
            ASSERT_EQ(confhub_set(key, value), 0);
        }
        for (int camera = 1; camera <= 4; ++camera) {
            std::string key = "encode.cam" + std::to_string(camera) + ".stream3.codec";
            ASSERT_EQ(confhub_set(key.c_str(), "mjpeg"), 0);
        }
    }

    void TearDown() override {
        cgi_.reset();
        writer_.reset();
        PrivateDevice::TearDown();
    }

    std::map<std::string, std::string> environment(const std::string& contentLength) const {
        return {
            {"QUADCAM_DEVICE_DIR", deviceDir_}, {"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "POST"},         {"QUERY_STRING", "ch=1"},
            {"CONTENT_TYPE", kMultipart},       {"CONTENT_LENGTH", contentLength},
        };
    }

    // Starts stream.cgi for a POST of body.
    void post(const std::string& body, const std::string& contentLength) {
        cgi_ = std::make_unique<CgiProcess>();
        ASSERT_TRUE(cgi_->start(built("stream/stream.cgi"), {}, environment(contentLength), body));
    }

    // The same with a fresh tmpfs of the given mount options on /tmp; the
    // names left in it after the program ended go to listing(). The program
    // dies with the shell, which the harness kills on a timeout.
    void post_with_private_tmp(const std::string& body, const std::string& contentLength,
                               const std::string& mountOptions) {
        const std::string script =
            "mount -t tmpfs -o \"$1\" tmpfs /tmp || exit 99\n"
            "if command -v setpriv >/dev/null; then setpriv --pdeathsig KILL \"$0\"; else \"$0\"; fi\n"
            "status=$?\n"
            "ls -A /tmp > \"$2\"\n"
            "exit $status\n";
        const std::string program = workDir_ + "/stream.cgi";
        ASSERT_TRUE(copy_built_program("stream/stream.cgi", program));
        cgi_ = std::make_unique<CgiProcess>();
        ASSERT_TRUE(cgi_->start("/usr/bin/unshare",
                                {"-m", "/bin/sh", "-c", script, program, mountOptions, workDir_ + "/listing"},
                                environment(contentLength), body));
    }

    std::string listing() const { return file_bytes(workDir_ + "/listing"); }

    void publish_picture() {
        if (!writer_) {
            std::string error;
            writer_ = FrameRingWriter::open(2, &error);
            ASSERT_NE(writer_, nullptr) << error;
        }
        std::vector<uint8_t> picture(300, 0x55);
        const uint8_t head[6] = {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x10};
        std::copy(head, head + 6, picture.begin());
        ASSERT_GE(writer_->publish(picture), 0);
    }

    // Once the endpoint answers, the body has been decoded.
    void expect_endpoint_running() {
        std::string head = cgi_->read(9);
        ASSERT_EQ(head.substr(0, 9), "HTTP/1.0 ") << "the endpoint did not answer";
    }

    // The client leaves; the next picture's flush ends the stream, and the
    // entry's release step runs before the exit.
    void end_request() {
        cgi_->closeOutput();
        publish_picture();
        EXPECT_EQ(cgi_->wait(), 0);
    }

    void expect_decode_failure() {
        EXPECT_EQ(cgi_->readAll(), "");
        EXPECT_EQ(cgi_->wait(), 255);
    }

    const std::string& workDir_ = scratch_.path();
    std::unique_ptr<FrameRingWriter> writer_;
    std::unique_ptr<CgiProcess> cgi_;
};

void expect_private_copy(const std::vector<std::string>& paths, const std::string& data) {
    ASSERT_EQ(paths.size(), 1u) << "one upload file while the request runs";
    struct stat info {};
    ASSERT_EQ(::stat(paths[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(file_bytes(paths[0]), data);
}

TEST_F(MultipartProcess, UploadIsSpooledWhileRequestRunsAndDeletedAtTheEnd) {
    const std::string data = marked_data(100000);
    const std::string body = upload_body(data);
    publish_picture();
    post(body, std::to_string(body.size()));
    expect_endpoint_running();
    expect_private_copy(uploads_in("/tmp", data), data);
    end_request();
    EXPECT_EQ(uploads_in("/tmp", data), std::vector<std::string>{});
}

TEST_F(MultipartProcess, UnfinishedUploadEndsWith255AndLeavesNoFile) {
    const std::string data = marked_data(50000);
    const std::string body = upload_body(data);
    const size_t cut = body.size() - 20;
    post(body.substr(0, cut), std::to_string(body.size()));
    expect_decode_failure();
    EXPECT_EQ(uploads_in("/tmp", data), std::vector<std::string>{});
}

TEST_F(MultipartProcess, DeclaredLengthInsideUploadEndsWith255AndLeavesNoFile) {
    const std::string data = marked_data(50000);
    const std::string body = upload_body(data);
    post(body, std::to_string(body.size() - 30));
    expect_decode_failure();
    EXPECT_EQ(uploads_in("/tmp", data), std::vector<std::string>{});
}

class PrivateTmpProcess : public MultipartProcess {
protected:
    void SetUp() override {
        if (!can_unshare_tmp()) GTEST_SKIP() << "needs root and unshare to give the program its own /tmp";
        MultipartProcess::SetUp();
    }
};

TEST_F(PrivateTmpProcess, NoFileOfTheRequestRemainsAfterExit) {
    const std::string data = marked_data(20000);
    const std::string body = upload_body(data);
    publish_picture();
    post_with_private_tmp(body, std::to_string(body.size()), "size=1m");
    expect_endpoint_running();
    expect_private_copy(uploads_in("/proc/" + std::to_string(cgi_->pid()) + "/root/tmp", data), data);
    end_request();
    EXPECT_EQ(listing(), "");
}

// A full disk must not pass for a complete upload: whether a write in the
// middle fails or only the last bytes at the close, the request fails.
struct FullDiskCase {
    const char* label;
    size_t uploadBytes;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.label; }

class FullDisk : public PrivateTmpProcess, public testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, UploadThatDoesNotFitEndsWith255AndLeavesNoFile) {
    const std::string data = marked_data(GetParam().uploadBytes);
    const std::string body = upload_body(data);
    post_with_private_tmp(body, std::to_string(body.size()), "size=64k");
    expect_decode_failure();
    EXPECT_EQ(listing(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         testing::Values(FullDiskCase{"FailsInTheMiddle", 200000},
                                         FullDiskCase{"FailsAtTheClose", 65536 + 100}),
                         [](const testing::TestParamInfo<FullDiskCase>& caseInfo) {
                             return std::string(caseInfo.param.label);
                         });

TEST_F(PrivateTmpProcess, UnwritableTmpEndsWith255) {
    const std::string body = upload_body(marked_data(1000));
    post_with_private_tmp(body, std::to_string(body.size()), "ro");
    expect_decode_failure();
    EXPECT_EQ(listing(), "");
}

}  // namespace
}  // namespace quadcam::test
