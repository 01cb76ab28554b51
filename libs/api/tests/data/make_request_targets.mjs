// Writes request_targets.json: how a WHATWG URL parser (Node's URL) reads
// "http://127.0.0.1" followed by each request target. Run: node make_request_targets.mjs
import { writeFileSync } from "node:fs";

const targets = [
  "", "/", "/apple", "/apple?state=S&code=C", "/apple?code=a%2Bb+c&state=S", "apple",
  "/a/../apple", "/a/%2e%2e/apple", "/a/.%2E/apple", "/a/%2E./apple", "/./apple", "/%2e/apple",
  "/apple/.", "/apple/..", "/apple/%2e%2E", "/..", "/../../apple", "/a/b/../../apple?x=1",
  "\\apple?state=S", "/a\\..\\apple", "\\\\evil\\apple", "/ap\tple", "/ap\nple?x=1",
  "/apple\r", "/apple?st\tate=S", "/apple#frag?x", "/apple?x=1#f", "#x", "?code=1", "/?code=1",
  "/app le", "/apple?a b", "/apple?q='\"<>", "/apple?x=`{}^|", "/a%20b", "/\u00e9?\u00e9",
  "/ap%ple", "/apple%2Fx", "/apple/", "/favicon.ico", "/apple?%zz", "/\u0001", "/apple?\u0001",
  ":8080/apple", ":99999/apple", ":x/apple", ":/apple", "@evil/apple?state=S", "a@b/apple",
  "@/apple", "//evil/apple", "5/apple", ".5/apple", "a/apple", "%/apple", " /apple",
  "<x>/apple", "/apple?state=S&state=T", "/apple??x", "/\u{1F600}",
];

const rows = targets.map((target) => {
  try {
    const url = new URL("http://127.0.0.1" + target);
    return { target, pathname: url.pathname, search: url.search };
  } catch {
    return { target, failure: true };
  }
});
writeFileSync(new URL("./request_targets.json", import.meta.url),
              JSON.stringify(rows, null, 1) + "\n");
