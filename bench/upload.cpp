// bench_upload: one large multipart upload through a pipe, as a web server
// feeds a CGI. A is bench_upload_cgi decoding it onto its temporary file; B
// is `cat` copying the same body into a file, the floor for moving those
// bytes through a pipe onto the same disk. Rounds run A B A B ...; each
// prints throughput and the child's peak resident memory, and every A round
// checks the upload file byte for byte against what was sent. A last A run
// at a sixteenth of the size shows that memory does not grow with the upload.
//
// usage: bench_upload [--mib N] [--rounds R]   (defaults: 1024 MiB, 3 rounds)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef BENCH_UPLOAD_CGI
#define BENCH_UPLOAD_CGI "bench_upload_cgi"
#endif

namespace {

constexpr char kBoundary[] = "----quadcamBench7d9f2e1a";
// Not a power of two, so a byte lost or doubled anywhere shows in the check.
constexpr size_t kBlockBytes = (1u << 20) + 13;

struct Body {
    std::string head;
    std::string tail;
    std::vector<unsigned char> block;
    long long uploadBytes;
    long long total() const { return static_cast<long long>(head.size() + tail.size()) + uploadBytes; }
};

Body make_body(long long uploadBytes) {
    Body body;
    body.head = std::string("--") + kBoundary +
                "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n";
    body.tail = std::string("\r\n--") + kBoundary + "--\r\n";
    body.uploadBytes = uploadBytes;
    body.block.resize(kBlockBytes);
    uint64_t state = 0x9e3779b97f4a7c15u;
    for (unsigned char& byte : body.block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return body;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void feed(int fd, const Body& body) {
    if (!write_all(fd, body.head.data(), body.head.size())) return;
    for (long long left = body.uploadBytes; left > 0;) {
        size_t chunk = static_cast<size_t>(std::min<long long>(left, kBlockBytes));
        if (!write_all(fd, body.block.data(), chunk)) return;
        left -= static_cast<long long>(chunk);
    }
    write_all(fd, body.tail.data(), body.tail.size());
}

struct Run {
    bool ok = false;
    double seconds = 0;
    long maxRssKib = 0;
};

// Runs argv with the body on a pipe as standard input and standard output
// into outPath; times it from start to exit.
Run run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Body& body,
              const std::string& outPath) {
    Run run;
    int in[2];
    if (::pipe(in) != 0) return run;
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) return run;
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out, 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    if (pid > 0) feed(in[1], body);
    ::close(in[1]);
    if (pid < 0) return run;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.maxRssKib = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// True when the file at path holds exactly the upload bytes of body.
bool upload_matches(const std::string& path, const Body& body) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<unsigned char> chunk(kBlockBytes);
    long long left = body.uploadBytes;
    bool same = true;
    while (same && left > 0) {
        size_t want = static_cast<size_t>(std::min<long long>(left, kBlockBytes));
        same = std::fread(chunk.data(), 1, want, file) == want &&
               std::memcmp(chunk.data(), body.block.data(), want) == 0;
        left -= static_cast<long long>(want);
    }
    same = same && std::fgetc(file) == EOF;
    std::fclose(file);
    return same;
}

std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
        std::fclose(file);
    }
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Bench {
public:
    explicit Bench(std::string workDir) : workDir_(std::move(workDir)) {}

    // A: the request layer decodes body; false when it failed or the upload
    // file differs from what was sent.
    bool decode(const Body& body, Run* run) {
        std::string copy = workDir_ + "/upload";
        std::string result = workDir_ + "/result";
        ::unlink(copy.c_str());
        std::vector<std::string> env = {
            "REQUEST_METHOD=POST",
            std::string("CONTENT_TYPE=multipart/form-data; boundary=") + kBoundary,
            "CONTENT_LENGTH=" + std::to_string(body.total()),
        };
        *run = run_child({BENCH_UPLOAD_CGI, copy}, env, body, result);
        bool same = run->ok && std::atoll(read_text(result).c_str()) == body.uploadBytes &&
                    upload_matches(copy, body);
        ::unlink(copy.c_str());
        ::unlink(result.c_str());
        return same;
    }

    // B: cat copies body into a file.
    bool copy(const Body& body, Run* run) {
        std::string out = workDir_ + "/cat.out";
        *run = run_child({"/bin/cat"}, {}, body, out);
        struct stat info {};
        bool whole = run->ok && ::stat(out.c_str(), &info) == 0 && info.st_size == body.total();
        ::unlink(out.c_str());
        return whole;
    }

private:
    std::string workDir_;
};

double mb_per_second(long long bytes, double seconds) { return bytes / seconds / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    long long mib = 1024;
    int rounds = 3;
    for (int k = 1; k + 1 < argc; k += 2) {
        if (std::strcmp(argv[k], "--mib") == 0) mib = std::atoll(argv[k + 1]);
        if (std::strcmp(argv[k], "--rounds") == 0) rounds = std::atoi(argv[k + 1]);
    }
    // CONTENT_LENGTH is a signed 32-bit count.
    if (mib < 16 || mib > 2000 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_upload [--mib 16..2000] [--rounds R>=1]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Upload files are made in /tmp: the copy goes to the same disk.
    char pattern[] = "/tmp/quadcam-bench-upload-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("bench_upload: mkdtemp");
        return 1;
    }
    Bench bench(pattern);
    Body body = make_body(mib << 20);

    std::printf(
        "upload of %lld MiB through a pipe; A = bench_upload_cgi (multipart decode to its "
        "temporary file), B = cat > file; %d rounds A B\n",
        mib, rounds);
    std::printf("%-7s %10s %14s %10s %14s\n", "round", "A MB/s", "A maxrss KiB", "B MB/s", "B maxrss KiB");
    std::vector<double> aRates, bRates;
    long aRss = 0, bRss = 0;
    bool verified = true;
    for (int round = 1; round <= rounds; ++round) {
        Run a, b;
        if (!bench.decode(body, &a)) {
            std::fprintf(stderr, "bench_upload: round %d: upload not decoded byte-exact\n", round);
            verified = false;
        }
        if (!bench.copy(body, &b)) std::fprintf(stderr, "bench_upload: round %d: cat failed\n", round);
        aRates.push_back(mb_per_second(body.total(), a.seconds));
        bRates.push_back(mb_per_second(body.total(), b.seconds));
        aRss = std::max(aRss, a.maxRssKib);
        bRss = std::max(bRss, b.maxRssKib);
        std::printf("%-7d %10.1f %14ld %10.1f %14ld\n", round, aRates.back(), a.maxRssKib, bRates.back(),
                    b.maxRssKib);
        std::fflush(stdout);
    }
    double aMedian = median(aRates), bMedian = median(bRates);
    std::printf("%-7s %10.1f %14ld %10.1f %14ld\n", "median", aMedian, aRss, bMedian, bRss);
    std::printf("A/B throughput: %.2f\n", aMedian / bMedian);

    Body small = make_body((mib / 16) << 20);
    Run s;
    verified = bench.decode(small, &s) && verified;
    std::printf("A maxrss at %lld MiB: %ld KiB; at %lld MiB: %ld KiB\n", mib / 16, s.maxRssKib, mib, aRss);
    std::printf("upload bytes %s\n", verified ? "verified byte for byte in every A run" : "MISMATCH");
    ::rmdir(pattern);
    return verified ? 0 : 1;
}
