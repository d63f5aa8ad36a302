// The snapshot's parameters. Outside input: only exact, short values are
// accepted, and nothing of them is echoed or logged.
#include "snapshot.h"

#include <cstring>

#include "request.h"

namespace quadcam::snapshot {

SnapshotRequest read_snapshot_request() {
    SnapshotRequest request;
    // The request layer decodes the URL's query string for a GET only. For any
    // other method (HEAD, a POST of a form) its pairs are read too, behind
    // the body's, so that ch=3 in the URL does not read as "no ch" and bring
    // channel 1's picture.
    if (!req_equal_nocase(requestEnv.requestMethod, "get") && requestEnv.queryString[0] != '\0' &&
        req_parse_urlencoded(requestEnv.queryString,
                             static_cast<int32_t>(std::strlen(requestEnv.queryString))) != PARSE_OK) {
        return request;
    }
    // Room for "on" or a digit and one byte more, so that longer values read
    // as truncated and are refused rather than cut to something valid.
    char value[4] = {};
    FormResult found = req_form_string("ch", value, sizeof value);
    if (found == FORM_NOT_FOUND) {
        request.valid = true;
    } else if (found == FORM_OK && value[0] >= '1' && value[0] <= '4' && value[1] == '\0') {
        request.valid = true;
        request.channel = value[0] - '0';
    }
    request.seiPassThrough = req_form_string("sei", value, sizeof value) == FORM_OK &&
                             std::strcmp(value, "on") == 0;
    return request;
}

}  // namespace quadcam::snapshot
