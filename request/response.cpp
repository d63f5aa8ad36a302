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

// Writes "Location: location" and the empty line that ends the header.
// Returns the byte count written; negative when the write failed or location
// holds CR or LF (nothing is written then).
int req_write_location(const char* location) {
    if (req_has_line_break(location)) return -1;
    return std::fprintf(requestEnv.output, "Location: %s\r\n\r\n", location);
}

// Writes "Status: code reason" and the empty line that ends the header.
// Returns the byte count written; negative when the write failed or reason
// holds CR or LF (nothing is written then).
int req_write_status(int code, const char* reason) {
    if (req_has_line_break(reason)) return -1;
    return std::fprintf(requestEnv.output, "Status: %d %s\r\n\r\n", code, reason);
}

// Writes "Content-type: contentType" and the empty line that ends the
// header. Returns the byte count written; negative when the write failed or
// contentType holds CR or LF (nothing is written then).
int req_write_content_type(const char* contentType) {
    if (req_has_line_break(contentType)) return -1;
    return std::fprintf(requestEnv.output, "Content-type: %s\r\n\r\n", contentType);
}

// Writes length bytes of data to the response with '<', '>' and '&' as
// entities, every other byte (NUL included) as it is. FORM_OK, or FORM_IO at
// the first byte that cannot be written (what went before stays written).
FormResult req_html_escape_bytes(const char* data, size_t length) {
    return write_escaped(data, length, text_entity);
}

// req_html_escape_bytes for the bytes of text up to its terminator.
FormResult req_html_escape(const char* text) {
    return write_escaped(text, std::strlen(text), text_entity);
}

// Writes length bytes of data to the response with the double quote as
// "&#34;", every other byte as it is. FORM_OK, or FORM_IO at the first byte
// that cannot be written.
FormResult req_attr_escape_bytes(const char* data, size_t length) {
    return write_escaped(data, length, attribute_entity);
}

// req_attr_escape_bytes for the bytes of text up to its terminator.
FormResult req_attr_escape(const char* text) {
    return write_escaped(text, std::strlen(text), attribute_entity);
}
