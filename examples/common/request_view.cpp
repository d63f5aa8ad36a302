#include "request_view.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "sha256.h"

namespace quadcam::examples {

const EnvironmentField kEnvironmentFields[20] = {
    {"serverSoftware", &RequestEnv::serverSoftware},
    {"serverName", &RequestEnv::serverName},
    {"gatewayInterface", &RequestEnv::gatewayInterface},
    {"serverProtocol", &RequestEnv::serverProtocol},
    {"serverPort", &RequestEnv::serverPort},
    {"requestMethod", &RequestEnv::requestMethod},
    {"pathInfo", &RequestEnv::pathInfo},
    {"pathTranslated", &RequestEnv::pathTranslated},
    {"scriptName", &RequestEnv::scriptName},
    {"queryString", &RequestEnv::queryString},
    {"remoteHost", &RequestEnv::remoteHost},
    {"remoteAddr", &RequestEnv::remoteAddr},
    {"authType", &RequestEnv::authType},
    {"remoteUser", &RequestEnv::remoteUser},
    {"remoteIdent", &RequestEnv::remoteIdent},
    {"contentType", &RequestEnv::contentType},
    {"httpAccept", &RequestEnv::httpAccept},
    {"httpUserAgent", &RequestEnv::httpUserAgent},
    {"httpReferer", &RequestEnv::httpReferer},
    {"httpCookie", &RequestEnv::httpCookie},
};

namespace {

constexpr int32_t kPieceBytes = 4096;

std::optional<UploadDigest> digest_through_handle(const char* name) {
    UploadHandle* handle = nullptr;
    if (req_form_file_open(name, &handle) != FORM_OK) return std::nullopt;
    Sha256 sha;
    int64_t size = 0;
    char piece[kPieceBytes];
    int32_t count = 0;
    while (req_form_file_read(handle, piece, sizeof piece, &count) == FORM_OK) {
        sha.update(piece, static_cast<size_t>(count));
        size += count;
    }
    req_form_file_close(handle);
    return UploadDigest{size, sha.finishHex()};
}

std::optional<UploadDigest> digest_file(const char* path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) return std::nullopt;
    Sha256 sha;
    int64_t size = 0;
    char piece[kPieceBytes];
    for (size_t got; (got = std::fread(piece, 1, sizeof piece, file.get())) > 0;) {
        sha.update(piece, got);
        size += static_cast<int64_t>(got);
    }
    return UploadDigest{size, sha.finishHex()};
}

void append_json_text(std::string& out, const char* text) { append_json_string(out, text, std::strlen(text)); }

void append_entry(std::string& out, const FormEntry& entry, bool firstOfItsName) {
    out += "    {\"name\": ";
    append_json_text(out, entry.name);
    out += ", \"value\": ";
    append_json_text(out, entry.value);
    out += ", \"valueLength\": " + std::to_string(entry.valueLength) + ", \"fileName\": ";
    append_json_text(out, entry.fileName);
    out += ", \"contentType\": ";
    append_json_text(out, entry.contentType);
    out += ", \"upload\": ";
    if (entry.tempFileName[0] == '\0') {
        out += "null";
    } else if (auto digest = digest_upload(entry, firstOfItsName)) {
        out += "{\"size\": " + std::to_string(digest->size) + ", \"sha256\": \"" + digest->sha256 + "\"}";
    } else {
        out += "{\"error\": \"unreadable\"}";
    }
    out += "}";
}

}  // namespace

std::optional<UploadDigest> digest_upload(const FormEntry& entry, bool firstOfItsName) {
    if (firstOfItsName) return digest_through_handle(entry.name);
    return digest_file(entry.tempFileName);
}

std::vector<std::pair<std::string, std::string>> request_cookies() {
    std::vector<std::pair<std::string, std::string>> cookies;
    char** names = nullptr;
    if (req_cookie_names(&names) != FORM_OK) return cookies;
    // No value is longer than the header it stands in.
    std::string value(std::strlen(requestEnv.httpCookie) + 1, '\0');
    for (char** name = names; *name != nullptr; ++name) {
        if (req_cookie_string(*name, value.data(), static_cast<int32_t>(value.size())) == FORM_OK) {
            cookies.emplace_back(*name, value.c_str());
        }
    }
    req_string_array_free(names);
    return cookies;
}

void append_json_string(std::string& out, const char* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte >= 0x7f) {
                    out += "\\u00";
                    out.push_back(kDigits[byte >> 4]);
                    out.push_back(kDigits[byte & 15]);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
        }
    }
    out.push_back('"');
}

std::string request_json() {
    std::string out = "{\n  \"environment\": {\n";
    for (const EnvironmentField& item : kEnvironmentFields) {
        out += "    \"";
        out += item.name;
        out += "\": ";
        append_json_text(out, requestEnv.*item.field);
        out += ",\n";
    }
    out += "    \"contentLength\": " + std::to_string(requestEnv.contentLength) + "\n  },\n  \"entries\": [";
    const char* separator = "\n";
    FirstOfName firstOfName;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        out += separator;
        append_entry(out, *entry, firstOfName(*entry));
        separator = ",\n";
    }
    out += requestEnv.entries != nullptr ? "\n  ],\n  \"cookies\": [" : "],\n  \"cookies\": [";
    separator = "\n";
    auto cookies = request_cookies();
    for (const auto& [name, value] : cookies) {
        out += separator;
        out += "    {\"name\": ";
        append_json_string(out, name.data(), name.size());
        out += ", \"value\": ";
        append_json_string(out, value.data(), value.size());
        out += "}";
        separator = ",\n";
    }
    out += cookies.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace quadcam::examples
