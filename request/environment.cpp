// The request's CGI environment (RFC 3875 meta-variables).
#include "request.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "c_bytes.h"
#include "c_numbers.h"
#include "environment_fields.h"

RequestEnv requestEnv;

namespace {

char* variable_or_empty(const char* variable) {
    char* value = std::getenv(variable);
    return value != nullptr ? value : reqEmptyText;
}

using quadcam::is_space;

// Copies CONTENT_TYPE into the fixed buffer, keeping at most 1023 characters.
void capture_content_type() {
    const char* value = variable_or_empty("CONTENT_TYPE");
    size_t length = std::strlen(value);
    if (length >= kContentTypeBytes) length = kContentTypeBytes - 1;
    std::memcpy(requestEnv.contentTypeBuffer, value, length);
    requestEnv.contentTypeBuffer[length] = '\0';
    requestEnv.contentType = requestEnv.contentTypeBuffer;
}

// Cuts the content type at its first ';' and finds the boundary parameter.
// The boundary keeps any quotes and runs to white space or the end, so a ';'
// right behind it is part of it.
void split_parameters() {
    requestEnv.multipartBoundary = reqEmptyText;
    char* semicolon = std::strchr(requestEnv.contentTypeBuffer, ';');
    while (semicolon != nullptr) {
        *semicolon = '\0';
        char* parameter = semicolon + 1;
        while (is_space(*parameter)) ++parameter;
        if (req_begins_nocase(parameter, "boundary=")) {
            char* boundary = parameter + 9;
            char* end = boundary;
            while (*end != '\0' && !is_space(*end)) ++end;
            *end = '\0';
            requestEnv.multipartBoundary = boundary;
            return;
        }
        semicolon = std::strchr(parameter, ';');
    }
}

// CONTENT_LENGTH as strtol reads base 10 in the C locale (leading white
// space and a sign allowed, digits up to the first non-digit, 0 without
// any), saturated to the 32-bit range as a 32-bit strtol would saturate it.
int32_t parse_content_length(const char* text) { return req_c_integer(text); }

}  // namespace

void req_capture_environment() {
    for (const EnvStringField& item : kEnvStringFields) {
        if (item.field != &RequestEnv::contentType) {
            requestEnv.*item.field = variable_or_empty(item.variable);
            continue;
        }
        capture_content_type();
        split_parameters();
        requestEnv.contentLength = parse_content_length(variable_or_empty("CONTENT_LENGTH"));
    }
    requestEnv.input = stdin;
    requestEnv.output = stdout;
    requestEnv.entries = nullptr;
    requestEnv.restored = false;
}
