// An update server for the tests, on 127.0.0.1 only. It reads its routes anew from a JSON
// file on every request, so a test can change the answers while it runs, and appends every
// request's path to "<routes>.log".
//
//   node update_server.mjs <routes.json>    prints the chosen port on its first line
//
// A route: {"status": 200, "body": "text"} or {"file": "/path"}, and optionally
// "truncate_to": N (announce the whole length, send N bytes, then cut the connection),
// "delay_ms": N (answer late), "no_length": true (send without a Content-Length),
// "trickle": {"bytes": N, "every_ms": M} (send N bytes every M milliseconds), "headers": {...}
// (more response headers, a redirect's Location for one).
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const routesFile = process.argv[2];

const server = createServer((request, response) => {
  appendFileSync(`${routesFile}.log`, `${request.url}\n`);
  const routes = JSON.parse(readFileSync(routesFile, 'utf8'));
  const route = routes[request.url];
  if (!route) {
    response.writeHead(404).end();
    return;
  }
  setTimeout(() => answer(route, response), route.delay_ms ?? 0);
});

function answer(route, response) {
  const body = route.file !== undefined ? readFileSync(route.file) : Buffer.from(route.body ?? '');
  const headers = {};
  if (!route.no_length) headers['Content-Length'] = body.length;
  Object.assign(headers, route.headers ?? {});
  response.writeHead(route.status ?? 200, headers);
  if (route.truncate_to !== undefined) {
    response.write(body.subarray(0, route.truncate_to), () => response.destroy());
    return;
  }
  if (route.trickle !== undefined) {
    trickle(body, route.trickle, response);
    return;
  }
  response.end(body);
}

function trickle(body, { bytes, every_ms: everyMs }, response) {
  let sent = 0;
  const timer = setInterval(() => {
    response.write(body.subarray(sent, sent + bytes));
    sent += bytes;
    if (sent >= body.length) {
      clearInterval(timer);
      response.end();
    }
  }, everyMs);
  response.on('close', () => clearInterval(timer));
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
