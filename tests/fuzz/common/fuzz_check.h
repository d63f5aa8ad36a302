#pragma once
// What every harness shares: the invariant check that turns a wrong result
// into a crash libFuzzer records, and the checks of a decoded entry list.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "request.h"

// Aborts with the failed condition when it does not hold. Unlike assert it
// stays on in every build type, since the corpus replays in release builds too.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace quadcam::fuzz {

// A CGI variable set through a buffer of its own: setenv keeps a copy of
// every value ever set, and a fuzzing run sets millions. Values are cut at
// kLongestValue bytes.
class EnvVariable {
public:
    static constexpr size_t kLongestValue = 8192;

    explicit EnvVariable(const char* name) : nameLength_(std::strlen(name)) {
        std::memcpy(text_, name, nameLength_);
        text_[nameLength_] = '=';
        text_[nameLength_ + 1] = '\0';
        ::putenv(text_);
    }
    EnvVariable(const EnvVariable&) = delete;
    EnvVariable& operator=(const EnvVariable&) = delete;

    void set(std::string_view value) {
        value = value.substr(0, kLongestValue);
        std::memcpy(text_ + nameLength_ + 1, value.data(), value.size());
        text_[nameLength_ + 1 + value.size()] = '\0';
    }

private:
    size_t nameLength_;
    char text_[32 + kLongestValue + 1];
};

// Size of the file at path, or -1 when it does not exist.
inline long long file_size(const char* path) {
    struct stat info {};
    if (::stat(path, &info) != 0) return -1;
    return static_cast<long long>(info.st_size);
}

// Every record of the list is whole: all strings present, and an upload's
// temporary file (the only records with a non-empty tempFileName) is a
// private "/tmp/cgicXXXXXX" file holding exactly valueLength bytes. A decoded
// upload also has an empty value; a restored one keeps whatever value its
// capture file held. Returns the number of records.
inline int check_entry_list(bool decoded = true) {
    int count = 0;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        ++count;
        FUZZ_CHECK(entry->name != nullptr && entry->value != nullptr);
        FUZZ_CHECK(entry->fileName != nullptr && entry->contentType != nullptr);
        FUZZ_CHECK(entry->tempFileName != nullptr);
        if (entry->tempFileName[0] == '\0') {
            // A decoded field's value holds valueLength bytes and a terminator.
            if (decoded) FUZZ_CHECK(entry->valueLength >= 0 && entry->value[entry->valueLength] == '\0');
            continue;
        }
        FUZZ_CHECK(std::strlen(entry->tempFileName) == 15);
        FUZZ_CHECK(std::strncmp(entry->tempFileName, "/tmp/cgic", 9) == 0);
        if (decoded) FUZZ_CHECK(entry->value[0] == '\0');
        struct stat info {};
        FUZZ_CHECK(::stat(entry->tempFileName, &info) == 0);
        FUZZ_CHECK((info.st_mode & 0777) == 0600);
        FUZZ_CHECK(info.st_size == entry->valueLength);
    }
    return count;
}

// Runs the release step and checks that it deleted every upload file.
inline void release_and_check() {
    char paths[64][kTempPathBytes];
    int uploads = 0;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr && uploads < 64; entry = entry->next) {
        if (entry->tempFileName[0] != '\0') std::strcpy(paths[uploads++], entry->tempFileName);
    }
    req_free_resources();
    FUZZ_CHECK(requestEnv.entries == nullptr && !requestEnv.restored);
    for (int i = 0; i < uploads; ++i) FUZZ_CHECK(file_size(paths[i]) < 0);
}

}  // namespace quadcam::fuzz
