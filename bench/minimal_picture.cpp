// bench_minimal_picture: the peer of snapshot.cgi. A CGI that answers one
// fixed picture, read from the file that QUERY_STRING names (picture=PATH) or
// the first argument, as image/jpeg with its length, and ends: what a still
// costs with no work in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* query = std::getenv("QUERY_STRING");
    const char* path = argc > 1 ? argv[1]
                                : (query && std::strncmp(query, "picture=", 8) == 0 ? query + 8 : nullptr);
    if (!path) return 2;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return 1;
    static char picture[1 << 20];
    size_t size = static_cast<size_t>(info.st_size);
    if (size > sizeof picture) size = sizeof picture;
    if (read(fd, picture, size) != static_cast<ssize_t>(size)) return 1;
    close(fd);
    char head[160];
    int headBytes = std::snprintf(head, sizeof head,
                                  "Status: 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n"
                                  "Cache-Control: no-store\r\n\r\n",
                                  size);
    iovec pieces[2] = {{head, static_cast<size_t>(headBytes)}, {picture, size}};
    return writev(1, pieces, 2) == static_cast<ssize_t>(headBytes + size) ? 0 : 1;
}
