#pragma once
// Query-string parser, as the device's CGI library offers it. Declarations
// only; platform/qdecoder is our stand-in.

extern "C" {

// Selector of qcgireq_parse: the parameters of the query string.
constexpr int kQcgiQueryString = 4;

// Cursor of a walk over a list: four words, all zero at the start. After a
// successful step, name and value hold the current parameter (newly allocated
// copies when the walk asked for them; the caller frees them with free()).
struct qcgi_cursor {
    char* name;
    char* value;
    void* reserved[2];
};

struct qcgi_list;

// One step of a walk: filter null visits every parameter, else only those of
// that name; copy nonzero hands out new allocations. Returns nonzero while
// there was a parameter, 0 at the end.
typedef int (*qcgi_getnext_fn)(qcgi_list* list, qcgi_cursor* cursor, const char* filter, int copy);
typedef void (*qcgi_free_fn)(qcgi_list* list);

struct qcgi_list {
    qcgi_getnext_fn getnext;
    qcgi_free_fn free;
    void* impl;
};

// Parses the parameters named by selector into list (a new list when list is
// null). Returns the list, or null on failure.
qcgi_list* qcgireq_parse(qcgi_list* list, int selector);
}
