/* Idle server: prints one line ("idle <ns> pid <pid>", CLOCK_MONOTONIC), then answers on
 * 127.0.0.1, port QYN_PEER_PORT (4200), as a shop server with nothing to do: its health route
 * with the identity marker, so that the admin shell hands its window over to the server's
 * interface, and a small static page for every other path. Between requests it waits in
 * accept(), so what a peer spends around it is the peer's own cost. Without the port (taken, or
 * no network) it only sleeps. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "stamp.h"

static const char health[] = "{\"service\":\"qyn-shop-server\",\"status\":\"ok\"}";
static const char page[] =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Shop</title>"
    "<p>The shop is idle.</p></html>";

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

/* One request per connection: the page reads its answer whole and the connection closes. */
static void answer(int client) {
    char request[4096];
    const ssize_t got = read(client, request, sizeof request - 1);
    if (got <= 0) return;
    request[got] = '\0';
    const int is_health = strncmp(request, "GET /api/health ", 16) == 0;
    const char* body = is_health ? health : page;
    char head[256];
    const int length = snprintf(head, sizeof head,
                                "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                                "Access-Control-Allow-Origin: *\r\nContent-Length: %zu\r\n"
                                "Connection: close\r\n\r\n",
                                is_health ? "application/json" : "text/html; charset=utf-8",
                                strlen(body));
    if (write_all(client, head, (size_t)length) == 0) write_all(client, body, strlen(body));
}

int main(void) {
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
