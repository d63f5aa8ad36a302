// bench_minimal_cgi: the start-up peer. A CGI that prints a fixed response,
// status line included, and ends; what a request costs with no work in it.
#include <unistd.h>

int main() {
    static const char kResponse[] =
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=fbdr\r\n"
        "\r\n--fbdr\r\nContent-Type: text/plain\r\n\r\nno motion\r\n";
    return write(1, kResponse, sizeof kResponse - 1) == sizeof kResponse - 1 ? 0 : 1;
}
