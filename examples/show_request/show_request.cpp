// show_request.cgi: shows the request it was called with, as the request
// layer decoded it: environment, form entries (with each upload's size and
// SHA-256), cookies. HTML by default; JSON for a form entry format=json (or
// ?format=json on a POST) or a client whose Accept header lists
// application/json.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "request.h"
#include "request_view.h"

namespace {

using quadcam::examples::digest_upload;
using quadcam::examples::kEnvironmentFields;

constexpr int32_t kFormatBytes = 16;

// True when one of the media ranges of an Accept header (RFC 9110) is
// application/json, whatever its parameters.
bool accept_lists_json(std::string_view accept) {
    while (!accept.empty()) {
        size_t comma = accept.find(',');
        std::string_view range = accept.substr(0, comma);
        range = range.substr(0, range.find(';'));
        size_t begin = range.find_first_not_of(" \t");
        size_t end = range.find_last_not_of(" \t");
        if (begin != std::string_view::npos &&
            req_equal_nocase(std::string(range.substr(begin, end - begin + 1)).c_str(), "application/json")) {
            return true;
        }
        if (comma == std::string_view::npos) break;
        accept.remove_prefix(comma + 1);
    }
    return false;
}

// True when the query string holds the pair format=json. A POST's query
// string is not decoded into form entries, yet ?format=json should work there.
bool query_asks_for_json(std::string_view query) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        if (query.substr(0, amp) == "format=json") return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// A form entry named format decides; without one, format=json in the query
// string, then the Accept header.
bool wants_json() {
    char format[kFormatBytes];
    if (req_form_has_name("format") == FORM_OK) {
        return req_form_string("format", format, sizeof format) == FORM_OK && std::strcmp(format, "json") == 0;
    }
    return query_asks_for_json(requestEnv.queryString) || accept_lists_json(requestEnv.httpAccept);
}

void put(const char* markup) { std::fputs(markup, requestEnv.output); }

void put_cell(const char* text) {
    put("<td>");
    req_html_escape(text);
    put("</td>");
}

void put_environment() {
    put("<h2>Environment</h2>\n<table>\n");
    for (const auto& item : kEnvironmentFields) {
        put("<tr><th>");
        put(item.name);
        put("</th>");
        put_cell(requestEnv.*item.field);
        put("</tr>\n");
    }
    put("<tr><th>contentLength</th>");
    put_cell(std::to_string(requestEnv.contentLength).c_str());
    put("</tr>\n</table>\n");
}

void put_entries() {
    put("<h2>Form entries</h2>\n<table>\n<tr><th>name</th><th>value</th><th>valueLength</th>"
        "<th>fileName</th><th>contentType</th><th>upload size</th><th>upload SHA-256</th></tr>\n");
    quadcam::examples::FirstOfName firstOfName;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next) {
        const bool firstOfItsName = firstOfName(*entry);
        put("<tr>");
        put_cell(entry->name);
        put_cell(entry->value);
        put_cell(std::to_string(entry->valueLength).c_str());
        put_cell(entry->fileName);
        put_cell(entry->contentType);
        if (entry->tempFileName[0] == '\0') {
            put("<td></td><td></td>");
        } else if (auto digest = digest_upload(*entry, firstOfItsName)) {
            put_cell(std::to_string(digest->size).c_str());
            put_cell(digest->sha256.c_str());
        } else {
            put("<td colspan=\"2\">unreadable</td>");
        }
        put("</tr>\n");
    }
    put("</table>\n");
}

void put_cookies() {
    put("<h2>Cookies</h2>\n<table>\n");
    for (const auto& [name, value] : quadcam::examples::request_cookies()) {
        put("<tr>");
        put_cell(name.c_str());
        put_cell(value.c_str());
        put("</tr>\n");
    }
    put("</table>\n");
}

void put_html_page() {
    req_write_content_type("text/html; charset=utf-8");
    put("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Request</title></head>\n<body>\n"
        "<h1>Request</h1>\n");
    put_environment();
    put_entries();
    put_cookies();
    put("</body></html>\n");
}

void put_json() {
    std::string json = quadcam::examples::request_json();
    req_write_content_type("application/json");
    std::fwrite(json.data(), 1, json.size(), requestEnv.output);
}

// The endpoint: writes the whole response; 0, or 1 when it could not be written.
int show_request(int, char**) {
    try {
        if (wants_json()) put_json();
        else put_html_page();
    } catch (const std::exception&) {
        return 1;  // out of memory: the response is cut short
    }
    return std::fflush(requestEnv.output) == 0 && std::ferror(requestEnv.output) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return req_run(argc, argv, show_request); }
