#pragma once
// What the example programs show of a decoded request: the environment
// strings by name, the cookies, each upload's size and digest, and the whole
// request as one JSON document.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request.h"

namespace quadcam::examples {

// One environment string of requestEnv and the name it is shown under.
struct EnvironmentField {
    const char* name;
    char* RequestEnv::*field;
};

// The twenty environment strings, in the order the CGI variables are read.
extern const EnvironmentField kEnvironmentFields[20];

// Size and SHA-256 (hex) of an upload's spooled bytes.
struct UploadDigest {
    int64_t size;
    std::string sha256;
};

// Tells, of the entries of requestEnv.entries asked about in list order,
// whether each is the first of its name; each name is looked up once in a
// sorted set, so a walk over the list stays n log n.
class FirstOfName {
public:
    bool operator()(const FormEntry& entry) { return seen_.insert(entry.name).second; }

private:
    std::set<std::string_view> seen_;
};

// Reads the upload of entry (an entry of requestEnv.entries whose
// tempFileName is not empty) to its end. The first entry of a name
// (firstOfItsName) is read through the layer's upload handle; a later one
// of the same name, which no name lookup reaches, through its temporary
// file. Empty when the file cannot be opened.
std::optional<UploadDigest> digest_upload(const FormEntry& entry, bool firstOfItsName);

// The request's cookies as (name, value) pairs in header order; a repeated
// name is listed each time with the value of its first occurrence, and a
// listed name that finds no value (text that runs on from a pair without
// '=') is left out.
std::vector<std::pair<std::string, std::string>> request_cookies();

// Appends data as a JSON string literal. Quote, backslash, control bytes and
// DEL are escaped, and so is every byte of 0x80 or more, as \u00XX: the text
// is plain ASCII and each \u00XX stands for exactly one byte of the request
// (request bytes need not be UTF-8).
void append_json_string(std::string& out, const char* data, size_t length);

// The request held in requestEnv (environment, contentLength, entries with
// their upload digests, cookies) as a JSON document ending in a newline.
std::string request_json();

}  // namespace quadcam::examples
