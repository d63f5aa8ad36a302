// Query-string parser stand-in: QUERY_STRING split at '&' into name/value
// pairs in query order, each side URL-decoded ('+' is a space, %XX a byte).
// An empty query gives a list with no pairs; a segment without '=' is a
// name with an empty value; empty segments (from "&&" or a trailing '&') are
// skipped. A '%' not followed by two hexadecimal digits stays as it is. A
// decoded %00 ends the string as C code sees it.
#include "qdecoder.h"

#include "c_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Pair {
    std::string name;
    std::string value;
};

struct Pairs {
    std::vector<Pair> items;
};

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && quadcam::hex_digit_value(text[i + 1]) >= 0 &&
                   quadcam::hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(quadcam::hex_digit_value(text[i + 1]) * 16 +
                                            quadcam::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void split_into(std::string_view query, Pairs* pairs) {
    while (!query.empty()) {
        size_t end = query.find('&');
        std::string_view segment = query.substr(0, end);
        query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
        if (segment.empty()) continue;
        size_t eq = segment.find('=');
        std::string_view name = segment.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
        pairs->items.push_back({url_decode(name), url_decode(value)});
    }
}

Pairs* pairs_of(qcgi_list* list) { return static_cast<Pairs*>(list->impl); }

// Cursor word 2 holds the index of the next pair to look at.
int list_getnext(qcgi_list* list, qcgi_cursor* cursor, const char* filter, int copy) {
    if (!list || !cursor) return 0;
    const auto& items = pairs_of(list)->items;
    auto index = reinterpret_cast<uintptr_t>(cursor->reserved[0]);
    while (index < items.size()) {
        const Pair& pair = items[index++];
        if (filter && pair.name != filter) continue;
        cursor->reserved[0] = reinterpret_cast<void*>(index);
        if (!copy) {
            cursor->name = const_cast<char*>(pair.name.c_str());
            cursor->value = const_cast<char*>(pair.value.c_str());
            return 1;
        }
        char* name = ::strdup(pair.name.c_str());
        char* value = ::strdup(pair.value.c_str());
        if (!name || !value) {
            std::free(name);
            std::free(value);
            cursor->name = cursor->value = nullptr;
            return 0;
        }
        cursor->name = name;
        cursor->value = value;
        return 1;
    }
    cursor->reserved[0] = reinterpret_cast<void*>(index);
    return 0;
}

void list_free(qcgi_list* list) {
    if (!list) return;
    delete pairs_of(list);
    delete list;
}

}  // namespace

extern "C" {

// Parses QUERY_STRING (selector kQcgiQueryString) into a new list, or appends
// its pairs to list when one of ours is given. Returns the list; null when
// QUERY_STRING is unset, the selector or list is not supported, or memory
// runs out (a given list is left as it was then). Walk it with
// list->getnext (copy nonzero: the caller frees cursor name and value with
// free(); copy zero: they point into the list) and release it with list->free.
qcgi_list* qcgireq_parse(qcgi_list* list, int selector) {
    if (selector != kQcgiQueryString) return nullptr;
    if (list && list->getnext != list_getnext) return nullptr;
    const char* query = std::getenv("QUERY_STRING");
    if (!query) return nullptr;
    try {
        Pairs parsed;
        split_into(query, &parsed);
        if (list) {
            auto& items = pairs_of(list)->items;
            items.reserve(items.size() + parsed.items.size());
            for (Pair& pair : parsed.items) items.push_back(std::move(pair));
            return list;
        }
        auto pairs = std::make_unique<Pairs>(std::move(parsed));
        auto made = std::make_unique<qcgi_list>();
        made->getnext = list_getnext;
        made->free = list_free;
        made->impl = pairs.release();
        return made.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // extern "C"
