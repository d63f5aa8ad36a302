// The digit table that URL-encoded escapes are decoded with.
#include "request.h"

#include "c_bytes.h"

int req_hex_digit[256];

void req_fill_hex_table() {
    // A byte that is no digit decodes as 0: escapes are never validated.
    for (int byte = 0; byte < 256; ++byte) {
        const int value = quadcam::kHexDigitValues[byte];
        req_hex_digit[byte] = value < 0 ? 0 : value;
    }
}
