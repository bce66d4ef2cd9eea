// Demo shop server: stand-in until the full contract lands.
"use strict";
const http = require("node:http");
const port = Number(process.env.PORT || 4200);
http.createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/plain" });
  res.end("QYN demo shop server\n");
}).listen(port, "127.0.0.1");
