#pragma once
// What a request's header and escaping writers put on requestEnv.output,
// caught in memory for the tests of those writers.

#include "request.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Captures requestEnv.output in memory.
class CapturedOutput {
public:
    CapturedOutput() : stream_(open_memstream(&bytes_, &size_)) { requestEnv.output = stream_; }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    ~CapturedOutput() {
        requestEnv.output = nullptr;
        std::fclose(stream_);
        std::free(bytes_);
    }
    std::string written() {
        std::fflush(stream_);
        return std::string(bytes_, size_);
    }

private:
    FILE* stream_;
    char* bytes_ = nullptr;
    size_t size_ = 0;
};
