// Generates a corpus of addresses from a seed and reads each one twice: with Node's WHATWG URL,
// and with whatwg-url, the URL Standard's reference implementation, which follows the current
// standard where Node still trails it. Biased toward what parsers get wrong: hosts
// (international, numeric, IPv6), credentials, ports, dot segments, percent escapes,
// backslashes, stray tabs and line breaks, bytes that are not UTF-8, and the schemes the shell
// meets.
//
//   node url_corpus.mjs <seed> <count>
//
// Prints one JSON object per line: "input" (the address's bytes in hexadecimal), "node" and
// "reference": each null when that reader refuses the address, else its URL's getters and, as
// "fields", URLSearchParams' reading of its query.

import { createRequire } from "node:module";

const { URL: ReferenceURL } = createRequire(import.meta.url)("whatwg-url");

const [seed = "1", count = "20000"] = process.argv.slice(2);

// mulberry32: small, fast and the same sequence for a seed on every machine.
function generator(seedNumber) {
    let state = seedNumber >>> 0;
    return () => {
        state = (state + 0x6d2b79f5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}
const random = generator(Number(seed));
const chance = (p) => random() < p;
const pick = (items) => items[Math.floor(random() * items.length)];
const repeat = (min, max, make) =>
    Array.from({ length: min + Math.floor(random() * (max - min + 1)) }, make);

const schemes = [
    ...Array(6).fill("http"), ...Array(3).fill("https"), "HTTP", "hTTpS", "qyn", "qyn", "QYN",
    "file", "file", "FILE", "about", "about", "ws", "wss", "ftp", "foo", "mailto", "javascript",
    "data", "a+b-c.d", "x1", "1http", "", "ht tp", "h\ttp", "é",
];
const slashes = ["//", "//", "//", "//", "/", "", "///", "\\\\", "/\\", "\\", "////", "\\/"];
const asciiLabels = [
    "localhost", "LOCALHOST", "example", "Shop", "com", "a", "x-y", "-x", "x-", "ab--c", "xn--",
    "a_b", "a$b", "ex!ample", "a*b", "a~b", "a'b", "a%b", "a^b", "a|b", "a{b}", "0", "09",
];
const unicodeLabels = [
    "bücher", "BÜCHER", "例え", "テスト", "☃", "💩", "faß", "ς", "Σ", "ＡＢＣ", "ａｂｃ１",
    "é", "e\u0301", "\u00ad", "a\u00adb", "a\u200db", "a\u200cb", "\u0627\u0644", "\u05d0\u05d1",
    "\u0661", "a\u0661", "\ufeffa", "\u2163", "\u2488", "\u00bd", "\u212a", "\u0130", "ı", "ﬀ",
    "\u3002", "\uff0e", "\uff61", "ab\u3002cd", "\u0080", "\ufffd", "\u{1f600}", "\u{e0001}",
];
const punycodeLabels = [
    "xn--nxasmq6b", "XN--9CA", "xn--9ca", "xn--a", "xn--zz-", "xn--ls8h", "xn--abc-", "xn--",
    "xn--bcher-kva", "xn--55qx5d", "xn--fa-hia", "xn--zca", "xn--ab-m1t", "xn--a-ecp.ru",
];
const percentLabels = [
    "%41", "%2e", "%2E", "%00", "%zz", "%", "%C3%A9", "%c3%a9", "%FF", "%E2%98%83", "%25",
    "%3A", "%2F", "%20", "%3F", "%E3%80%82", "ex%61mple", "%30x7f",
];

function domainLabel() {
    const kind = random();
    if (kind < 0.45) return pick(asciiLabels);
    if (kind < 0.75) return pick(unicodeLabels);
    if (kind < 0.87) return pick(punycodeLabels);
    return pick(percentLabels);
}

function ipv4Part() {
    return pick([
        "0", "1", "127", "255", "256", "4200", "0x7f", "0X7F", "0x", "0xff", "0x100", "0177",
        "08", "00", "010", "4294967295", "4294967296", "99999999999", "", "0x7fffffff",
        "0000000000001", "1e1",
    ]);
}

function ipv4Host() {
    if (chance(0.15)) return pick(["2130706433", "0x7f000001", "017700000001", "4294967296"]);
    let host = repeat(1, 5, ipv4Part).join(".");
    if (chance(0.15)) host += ".";
    if (chance(0.05)) host += "..";
    return host;
}

function ipv6Host() {
    const piece = () => pick(["0", "1", "ffff", "FFFF", "7f00", "abcd", "0db8", "00000", "12345",
                              "g", "", "2001"]);
    const forms = [
        () => "::1", () => "::", () => ":::", () => "::ffff:1.2.3.4", () => "::FFFF:7F00:1",
        () => "::ffff:127.0.0.1", () => "0:0:0:0:0:ffff:c0a8:101", () => "1:2:3:4:5:6:7:8",
        () => "1:2:3:4:5:6:7:8:9", () => "1::2::3", () => "1:0:0:2:0:0:0:3", () => "0:0::0:1",
        () => "::1.2.3.4", () => "::1.2.3.256", () => "::1.2.3", () => "::1.2.3.4.5",
        () => "::01.2.3.4", () => "::0.0.0.0", () => "1:2:3:4:5:6:1.2.3.4", () => "1:2:3:4:5:6:7:1.2.3.4",
        () => "fe80::1%25eth0", () => "fe80::1%eth0", () => "v1.x", () => "1.2.3.4::",
        () => "::ffff:0:1.2.3.4", () => "1:", () => ":1", () => "1:2:3:4:5:6:7::", () => "::1:",
        () => repeat(1, 9, piece).join(":"), () => repeat(0, 4, piece).join(":") + "::" +
            repeat(0, 4, piece).join(":"),
    ];
    let inside = pick(forms)();
    const brackets = random();
    if (brackets < 0.9) return "[" + inside + "]";
    if (brackets < 0.95) return "[" + inside;
    return inside + "]";
}

function host() {
    const kind = random();
    if (kind < 0.1) return "";
    if (kind < 0.25) return pick(["127.0.0.1", "localhost", "192.168.1.50", "shop.example"]);
    if (kind < 0.45) return ipv4Host();
    if (kind < 0.6) return ipv6Host();
    let domain = repeat(1, 4, domainLabel).join(pick([".", ".", ".", "\u3002", "\uff0e", ".."]));
    if (chance(0.1)) domain += ".";
    if (chance(0.05)) domain = pick(["xn--", "a.", "."]) + domain;
    if (chance(0.05)) domain += pick(["#x", "?q", " ", "<", "\\y", "^", "%", "\u0000", "\u007f"]);
    return domain;
}

function userinfo() {
    const part = () => pick(["user", "User", "a", "", "p@ss", "pa:ss", "é", "%40", "%zz", " ",
                             "a/b", "a\\b", "[x]", "^|`", "%3A", "x?y", "\u0000", "~!$&'()*+,;="]);
    let text = part();
    if (chance(0.5)) text += ":" + part();
    if (chance(0.2)) text += "@" + part();
    return text + "@";
}

function port() {
    return pick([":80", ":443", ":4200", ":21", ":0", ":", ":65535", ":65536", ":00080", ":8a",
                 ": 80", ":-1", ":99999999999999999999", ":4200:1", ":0x50", ":\u0661"]);
}

function pathSegment() {
    return pick([
        "", ".", "..", "%2e", "%2E%2e", ".%2e", "%2e.", "...", "admin", "admin", "login", "tv",
        "tv", "Admin", "orders", "a b", "é", "%zz", "%41", "a%2fb", "C:", "c|", "C|", "d:",
        "x\u0000y", "\u007f", "<>\"`{}", "^", "|", "'", "\u{1f600}", "%e2%82%ac", "~", "a;b",
        "a?b", "a#b", "\u3000", "\ufeff",
    ]);
}

function path() {
    const separator = () => (chance(0.85) ? "/" : "\\");
    const segments = repeat(0, 5, pathSegment);
    let text = "";
    for (const segment of segments) text += separator() + segment;
    if (chance(0.2)) text += separator();
    return text;
}

function query() {
    const field = () => pick(["fullscreen=1", "fullscreen=1", "fullscreen=0", "fullscreen",
                              "fullscreen=%31", "full%73creen=1", "a=b", "x=1+2", "=1", "",
                              "'", "\"<>", " ", "é=€", "%zz=%FF", "a+b=c+d", "fullscreen=1=1"]);
    return "?" + repeat(1, 4, field).join(chance(0.8) ? "&" : ";");
}

function fragment() {
    return "#" + pick(["", "technician", "#", "x y", "é", "`", "<\"", "%zz", "a?b", "a#b"]);
}

// Tabs, line breaks, controls and spaces where a pasted or typed address may carry them.
function sprinkle(text) {
    if (chance(0.1)) {
        const at = Math.floor(random() * (text.length + 1));
        text = text.slice(0, at) + pick(["\t", "\n", "\r", " ", "\u0000", "\u001f", "\u00a0"]) +
               text.slice(at);
    }
    if (chance(0.08)) text = pick([" ", "\t", "\u0001", "  \n"]) + text;
    if (chance(0.08)) text += pick([" ", "\t", "\u0001", " \r\n", "\u00a0"]);
    return text;
}

function structuredAddress() {
    let text = pick(schemes) + (chance(0.97) ? ":" : "");
    if (text.toLowerCase().startsWith("about")) return text + pick(["blank", "srcdoc", "", "x y"]);
    text += pick(slashes);
    if (chance(0.15)) text += userinfo();
    text += host();
    if (chance(0.25)) text += port();
    text += path();
    if (chance(0.3)) text += query();
    if (chance(0.15)) text += fragment();
    return sprinkle(text);
}

// Short strings from the characters that matter to a parser, for shapes no template makes.
function scrambledAddress() {
    const alphabet = ["h", "t", "p", "s", "f", "i", "l", "e", ":", "/", "\\", "?", "#", "@", "[",
                      "]", ".", "%", "2", "e", "1", "x", "-", " ", "\t", "é", "\u3002", "|"];
    return pick(["http:", "https:", "file:", "qyn:", "foo:", ""]) +
           repeat(0, 14, () => pick(alphabet)).join("");
}

// Bytes that are not UTF-8, where the shell receives bytes rather than text.
function withInvalidBytes(text) {
    const bytes = Buffer.from(text, "utf8");
    const at = Math.floor(random() * (bytes.length + 1));
    const bad = Buffer.from(pick([[0xff], [0xc3], [0xed, 0xa0, 0x80], [0xe2, 0x82], [0xc0, 0xaf],
                                  [0xf4, 0x90, 0x80, 0x80]]));
    return Buffer.concat([bytes.subarray(0, at), bad, bytes.subarray(at)]);
}

function address() {
    const text = chance(0.85) ? structuredAddress() : scrambledAddress();
    return chance(0.04) ? withInvalidBytes(text) : Buffer.from(text, "utf8");
}

function reading(URLClass, text) {
    let url;
    try {
        url = new URLClass(text);
    } catch {
        return null;
    }
    return {
        href: url.href, protocol: url.protocol, username: url.username,
        password: url.password, hostname: url.hostname, port: url.port,
        pathname: url.pathname, search: url.search, hash: url.hash,
        fields: [...new URLSearchParams(url.search)],
    };
}

// What a browser receives is text: bytes that are not UTF-8 become U+FFFD on the way in.
const decoder = new TextDecoder("utf-8");
const lines = [];
for (let i = 0; i < Number(count); i++) {
    const bytes = address();
    const text = decoder.decode(bytes);
    lines.push(JSON.stringify({
        input: bytes.toString("hex"),
        node: reading(URL, text),
        reference: reading(ReferenceURL, text),
    }));
}
process.stdout.write(lines.join("\n") + "\n");
