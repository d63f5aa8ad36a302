// The request's CGI environment (RFC 3875 meta-variables) and the release of
// everything the request layer owns.
#include "request.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alloc.h"

RequestEnv requestEnv;

namespace {

// What an unset field points at. Shared and never freed.
char emptyString[1] = "";

// The string fields in the order the variables are read; contentType is
// handled on its own, between remoteIdent and httpAccept.
struct StringField {
    const char* variable;
    char* RequestEnv::*field;
};

constexpr StringField kLeadingFields[] = {
    {"SERVER_SOFTWARE", &RequestEnv::serverSoftware},
    {"SERVER_NAME", &RequestEnv::serverName},
    {"GATEWAY_INTERFACE", &RequestEnv::gatewayInterface},
    {"SERVER_PROTOCOL", &RequestEnv::serverProtocol},
    {"SERVER_PORT", &RequestEnv::serverPort},
    {"REQUEST_METHOD", &RequestEnv::requestMethod},
    {"PATH_INFO", &RequestEnv::pathInfo},
    {"PATH_TRANSLATED", &RequestEnv::pathTranslated},
    {"SCRIPT_NAME", &RequestEnv::scriptName},
    {"QUERY_STRING", &RequestEnv::queryString},
    {"REMOTE_HOST", &RequestEnv::remoteHost},
    {"REMOTE_ADDR", &RequestEnv::remoteAddr},
    {"AUTH_TYPE", &RequestEnv::authType},
    {"REMOTE_USER", &RequestEnv::remoteUser},
    {"REMOTE_IDENT", &RequestEnv::remoteIdent},
};

constexpr StringField kTrailingFields[] = {
    {"HTTP_ACCEPT", &RequestEnv::httpAccept},
    {"HTTP_USER_AGENT", &RequestEnv::httpUserAgent},
    {"HTTP_REFERER", &RequestEnv::httpReferer},
    {"HTTP_COOKIE", &RequestEnv::httpCookie},
};

char* variable_or_empty(const char* variable) {
    char* value = std::getenv(variable);
    return value != nullptr ? value : emptyString;
}

// The C locale's white-space class.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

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
    requestEnv.multipartBoundary = emptyString;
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

// CONTENT_LENGTH as strtol reads base 10 (leading white space and a sign
// allowed, digits up to the first non-digit, 0 without any), saturated to the
// 32-bit range as a 32-bit strtol would saturate it.
int32_t parse_content_length(const char* text) {
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Frees a field a capture reader allocated and points it at "".
void release_field(char*& field) {
    if (field != emptyString && field != requestEnv.contentTypeBuffer) req_free(field);
    field = emptyString;
}

}  // namespace

// Captures the CGI variables into requestEnv in the order the request layer
// reads them: each absent variable gives "", the content type is copied (cut
// to 1023 characters) and split at its parameters, contentLength converted.
// Standard input and output become input and output; entries empty, restored
// false. String fields point into the environment and are not owned.
void req_capture_environment() {
    for (const StringField& item : kLeadingFields)
        requestEnv.*item.field = variable_or_empty(item.variable);
    capture_content_type();
    split_parameters();
    requestEnv.contentLength = parse_content_length(variable_or_empty("CONTENT_LENGTH"));
    for (const StringField& item : kTrailingFields)
        requestEnv.*item.field = variable_or_empty(item.variable);
    requestEnv.input = stdin;
    requestEnv.output = stdout;
    requestEnv.entries = nullptr;
    requestEnv.restored = false;
}

// Release step: frees every form entry, deleting its temporary file, then,
// for a request restored from a capture file, frees its twenty strings and
// points each at "". Afterwards entries is empty and restored false.
void req_free_resources() {
    FormEntry* entry = requestEnv.entries;
    while (entry != nullptr) {
        FormEntry* next = entry->next;
        req_free(entry->name);
        req_free(entry->value);
        req_free(entry->fileName);
        req_free(entry->contentType);
        if (entry->tempFileName != nullptr && entry->tempFileName[0] != '\0')
            ::unlink(entry->tempFileName);
        req_free(entry->tempFileName);
        req_free(entry);
        entry = next;
    }
    requestEnv.entries = nullptr;
    if (requestEnv.restored) {
        for (const StringField& item : kLeadingFields) release_field(requestEnv.*item.field);
        release_field(requestEnv.contentType);
        for (const StringField& item : kTrailingFields) release_field(requestEnv.*item.field);
    }
    requestEnv.restored = false;
}
