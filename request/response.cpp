// Closing header lines of the response and HTML-escaped copies of text into
// its body.
#include "request.h"

#include <cstdio>
#include <cstring>

#include "response_internal.h"

namespace {

using EntityOf = const char* (*)(unsigned char byte);

const char* text_entity(unsigned char byte) {
    switch (byte) {
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '&': return "&amp;";
        default: return nullptr;
    }
}

// Attribute values are written inside double quotes, so only the quote
// needs replacing.
const char* attribute_entity(unsigned char byte) { return byte == '"' ? "&#34;" : nullptr; }

// Writes byte by byte, entities too, so that a failed write stops exactly at
// the first byte that did not go out.
FormResult write_escaped(const char* data, size_t length, EntityOf entity_of) {
    FILE* output = requestEnv.output;
    for (size_t index = 0; index < length; ++index) {
        const auto byte = static_cast<unsigned char>(data[index]);
        const char* entity = entity_of(byte);
        if (entity == nullptr) {
            if (putc_unlocked(byte, output) == EOF) return FORM_IO;
            continue;
        }
        for (; *entity != '\0'; ++entity) {
            if (putc_unlocked(*entity, output) == EOF) return FORM_IO;
        }
    }
    return FORM_OK;
}

}  // namespace

int req_write_location(const char* location) {
    if (req_has_line_break(location)) return -1;
    return std::fprintf(requestEnv.output, "Location: %s\r\n\r\n", location);
}

int req_write_status(int code, const char* reason) {
    if (req_has_line_break(reason)) return -1;
    return std::fprintf(requestEnv.output, "Status: %d %s\r\n\r\n", code, reason);
}

int req_write_content_type(const char* contentType) {
    if (req_has_line_break(contentType)) return -1;
    return std::fprintf(requestEnv.output, "Content-type: %s\r\n\r\n", contentType);
}

FormResult req_html_escape_bytes(const char* data, size_t length) {
    return write_escaped(data, length, text_entity);
}

FormResult req_html_escape(const char* text) { return write_escaped(text, std::strlen(text), text_entity); }

FormResult req_attr_escape_bytes(const char* data, size_t length) {
    return write_escaped(data, length, attribute_entity);
}

FormResult req_attr_escape(const char* text) { return write_escaped(text, std::strlen(text), attribute_entity); }
