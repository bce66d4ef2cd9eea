/* Idle server: prints one line ("idle <ns> pid <pid>", CLOCK_MONOTONIC), then answers on
 * 127.0.0.1, port QYN_PEER_PORT (4200), as a shop server with nothing to do: its health route
 * with the identity marker, so that the admin shell hands its window over to the server's
 * interface, and a small sign-in page for every other path. Between requests it waits in
 * accept(), so what a peer spends around it is the peer's own cost.
 *
 * The page reports its first paint once: it asks for /api/painted with its path, its time
 * origin (milliseconds since the epoch), its first contentful paint and the moment its request
 * went out (both in milliseconds after that origin), and the server prints the query as the
 * line "painted <query>", where each peer keeps the server's output. With the file name
 * QYN_PEER_OPEN_TV set, the sign-in page asks /api/open-tv every 200 ms whether that file exists
 * yet, and when it does opens "/tv" in a new window from that timer, as a shop server opens its
 * TV page. Without the port (taken, or no network) it only sleeps. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "stamp.h"

static const char health[] = "{\"service\":\"qyn-shop-server\",\"status\":\"ok\"}";
static const char page_head[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Sign in</title>"
    "<style>body{font:16px sans-serif;margin:3em}label{display:block;margin:.5em 0}</style>"
    "<h1>Sign in</h1><form><label>User <input name=\"user\"></label>"
    "<label>Password <input name=\"password\" type=\"password\"></label>"
    "<button>Sign in</button></form>"
    "<script>"
    "const report = (paint) => {"
    "  const request = performance.getEntriesByType('navigation')[0]?.requestStart ?? -1;"
    "  fetch(`/api/painted?path=${location.pathname}&origin=${performance.timeOrigin}`"
    "    + `&paint=${paint}&request=${request}`);"
    "};"
    "new PerformanceObserver((list, observer) => {"
    "  const first = list.getEntries().find((entry) => entry.name === 'first-contentful-paint');"
    "  if (first) { observer.disconnect(); report(first.startTime); }"
    "}).observe({ type: 'paint', buffered: true });"
    "</script>";
static const char open_tv_script[] =
    "<script>"
    "if (location.pathname === '/admin/login') {"
    "  const ask = setInterval(async () => {"
    "    if ((await (await fetch('/api/open-tv')).text()) !== 'yes') return;"
    "    clearInterval(ask);"
    "    window.open('/tv');"
    "  }, 200);"
    "}"
    "</script>";
static char page[4096];
static const char* open_tv_file;

static int listen_on(long port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void respond(int client, const char* type, const char* body) {
    char head[256];
    const int length = snprintf(head, sizeof head,
                                "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                                "Access-Control-Allow-Origin: *\r\nContent-Length: %zu\r\n"
                                "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                                type, strlen(body));
    if (write_all(client, head, (size_t)length) == 0) write_all(client, body, strlen(body));
}

/* One request per connection: the page reads its answer whole and the connection closes. */
static void answer(int client) {
    char request[4096];
    const ssize_t got = read(client, request, sizeof request - 1);
    if (got <= 0) return;
    request[got] = '\0';
    static const char painted[] = "GET /api/painted?";
    if (strncmp(request, "GET /api/health ", 16) == 0) {
        respond(client, "application/json", health);
    } else if (strncmp(request, painted, sizeof painted - 1) == 0) {
        const char* query = request + sizeof painted - 1;
        char line[512];
        const int length = snprintf(line, sizeof line, "painted %.*s\n",
                                    (int)strcspn(query, " \r\n"), query);
        if (length > 0 && (size_t)length < sizeof line) {
            write_all(STDOUT_FILENO, line, (size_t)length);
        }
        respond(client, "text/plain", "");
    } else if (strncmp(request, "GET /api/open-tv ", 17) == 0) {
        const int open_tv = open_tv_file != NULL && access(open_tv_file, F_OK) == 0;
        respond(client, "text/plain", open_tv ? "yes" : "no");
    } else {
        respond(client, "text/html; charset=utf-8", page);
    }
}

int main(void) {
    open_tv_file = getenv("QYN_PEER_OPEN_TV");
    if (open_tv_file && *open_tv_file == '\0') open_tv_file = NULL;
    snprintf(page, sizeof page, "%s%s</html>", page_head, open_tv_file ? open_tv_script : "");
    char line[64];
    const int length =
        snprintf(line, sizeof line, "idle %lld pid %ld\n", monotonic_ns(), (long)getpid());
    write_all(STDOUT_FILENO, line, (size_t)length);
    const int server = listen_on(env_long("QYN_PEER_PORT", 4200));
    if (server < 0) {
        for (;;) pause();
    }
    for (;;) {
        const int client = accept(server, NULL, NULL);
        if (client < 0) continue;
        answer(client);
        close(client);
    }
}
