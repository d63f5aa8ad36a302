// Replays stored inputs through a harness's LLVMFuzzerTestOneInput, so that
// the seed corpus and every crash input kept as a regression run as ordinary
// tests in builds without libFuzzer. Arguments are files or directories (a
// missing directory is passed over); a harness that finds a fault aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_of(const fs::path& argument) {
    std::vector<fs::path> inputs;
    std::error_code error;
    if (fs::is_directory(argument, error)) {
        for (const auto& item : fs::directory_iterator(argument)) {
            if (item.is_regular_file()) inputs.push_back(item.path());
        }
        std::sort(inputs.begin(), inputs.end());
    } else if (fs::is_regular_file(argument, error)) {
        inputs.push_back(argument);
    }
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path& path : inputs_of(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            // An empty vector's data() may be null; the harnesses expect a pointer.
            static const uint8_t kNothing = 0;
            LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    // No input at all means the corpus went missing, which must not pass.
    return replayed > 0 ? 0 : 1;
}
