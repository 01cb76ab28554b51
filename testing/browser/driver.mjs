// Drives headless Chromium for tests: one JSON command a line on standard input, one JSON answer
// a line on standard output. Links and redirects to schemes other than http(s) are reported,
// never followed.
//
//   node driver.mjs --modules <playwright-core's folder> [--chromium <path>] [--timeout-ms <n>]
//                   [--profile <folder>] [--switch <Chromium switch>]...
//                   [--follow <file>] [--extension <folder>]
//
// With --follow the browser opens every address appended to that file (one a line), as the
// user's default browser opens what the desktop hands it. With --extension (and --profile) the
// unpacked extension in that folder runs, and the first line names its id.
//
// Commands ({"op": ..., ...}) and what they do before answering with the page's state:
//   open  {url}                 load a page
//   click {target}              click an element: "text=..." or a CSS selector
//   fill  {selector, value}     type into a form field
//   state                       nothing
//   wait  {text}                wait until the page shows `text`
//   native {message}            send `message` to the extension's native host through the
//                               extension's control page; its reply is the answer's "answer"
// First line once the browser runs: {"ready": true[, "extension": its id]}.
// The state: {"ok": true, "url", "title", "text", "external": [every non-http URL so far]};
// a failure: {"ok": false, "error", ...the state}.
import { open as openFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const modules = argument("--modules");
if (!modules) {
  process.stderr.write("driver: --modules is required\n");
  process.exit(2);
}
const { chromium } = createRequire(join(modules, "package.json"))("playwright-core");
const stepTimeout = Number(argument("--timeout-ms", "30000"));

const external = [];
const isWeb = (url) => /^(https?|about|data|blob|javascript):/i.test(url);
const noteExternal = (url) => {
  if (url && !isWeb(url) && !external.includes(url)) external.push(url);
};

// Chromium's switches: ours, then every "--switch <value>" given.
const switches = ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"];
process.argv.forEach((word, at) => {
  if (word === "--switch" && at + 1 < process.argv.length) switches.push(process.argv[at + 1]);
});
const launch = { executablePath: argument("--chromium", "/usr/bin/chromium"), args: switches };
// With --profile the profile lives in that folder and stays; otherwise a temporary one is used.
const profile = argument("--profile");
const extension = argument("--extension");
if (extension) {
  if (!profile) {
    process.stderr.write("driver: --extension needs --profile\n");
    process.exit(2);
  }
  launch.ignoreDefaultArgs = ["--disable-extensions"];
  switches.push(`--disable-extensions-except=${extension}`, `--load-extension=${extension}`);
}
const browser = profile ? undefined : await chromium.launch(launch);
const context = profile
  ? await chromium.launchPersistentContext(profile, launch)
  : await browser.newContext();
await context.exposeBinding("__qvExternal", (_source, url) => noteExternal(url));
// A link to another scheme is recorded instead of handed to the system.
await context.addInitScript(() => {
  document.addEventListener(
    "click",
    (event) => {
      const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
      if (!link || /^(https?|about|data|blob|javascript):/i.test(link.href)) return;
      event.preventDefault();
      window.__qvExternal(link.href);
    },
    true,
  );
});
const page = context.pages()[0] ?? (await context.newPage());
// The extension's id, from its background worker's address.
let extensionId;
if (extension) {
  const worker =
    context.serviceWorkers()[0] ??
    (await context.waitForEvent("serviceworker", { timeout: stepTimeout }));
  extensionId = new URL(worker.url()).host;
}
// The extension's control page, opened at the first native message.
let controlPage;
async function sendNative(message) {
  if (!extensionId) throw new Error("no extension runs");
  if (!controlPage) {
    controlPage = await context.newPage();
    controlPage.setDefaultTimeout(stepTimeout);
    await controlPage.goto(`chrome-extension://${extensionId}/control.html`);
  }
  const reply = await controlPage.evaluate((m) => window.quorvelNative(m), message);
  if (!reply || "error" in reply) throw new Error(`native host: ${reply?.error ?? "no reply"}`);
  return reply.answer;
}
page.setDefaultTimeout(stepTimeout);
page.on("response", (response) => {
  if (response.status() >= 300 && response.status() < 400) {
    const location = response.headers()["location"];
    if (location) noteExternal(new URL(location, response.url()).href);
  }
});

async function pageState() {
  let text = "";
  let title = "";
  try {
    title = await page.title();
    text = await page.evaluate(() => document.body?.innerText ?? "");
  } catch {
    // a page between navigations has no text yet
  }
  return { url: page.url(), title, text, external: [...external] };
}

function locate(target) {
  return target.startsWith("text=") ? page.getByText(target.slice(5), { exact: true }) : page.locator(target);
}

// Lets a navigation that the command started come to rest.
async function settle() {
  try {
    await page.waitForLoadState("load", { timeout: stepTimeout });
  } catch {
    // an aborted navigation (another scheme) leaves the page as it was
  }
}

// Runs one command; what it gives joins the answer.
async function run(command) {
  switch (command.op) {
    case "open": {
      const before = external.length;
      try {
        await page.goto(command.url, { waitUntil: "load" });
      } catch (error) {
        // A redirect to another scheme aborts the navigation after it was recorded.
        if (external.length === before || !String(error).includes("ERR_ABORTED")) throw error;
      }
      return;
    }
    case "click":
      await locate(command.target).first().click();
      await settle();
      return;
    case "fill":
      await locate(command.selector).first().fill(command.value);
      return;
    case "wait":
      await page.getByText(command.text).first().waitFor();
      return;
    case "state":
      return;
    case "native":
      return { answer: await sendNative(command.message) };
    default:
      throw new Error(`unknown command "${command.op}"`);
  }
}

// Opens each whole line appended to `file` since the last look, in order.
async function follow(file) {
  const handle = await openFile(file, "r");
  let offset = 0;
  let pending = "";
  for (;;) {
    const { bytesRead, buffer } = await handle.read({ buffer: Buffer.alloc(4096), position: offset });
    if (bytesRead === 0) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      continue;
    }
    offset += bytesRead;
    pending += buffer.subarray(0, bytesRead).toString("utf8");
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      const url = pending.slice(0, end);
      pending = pending.slice(end + 1);
      try {
        await page.goto(url, { waitUntil: "load" });
      } catch (error) {
        process.stderr.write(`driver: opening ${url}: ${error}\n`);
      }
    }
  }
}

const followed = argument("--follow");
if (followed) follow(followed).catch((error) => process.stderr.write(`driver: ${error}\n`));

process.stdout.write(JSON.stringify({ ready: true, extension: extensionId }) + "\n");
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (line.trim() === "") continue;
  let answer;
  try {
    const given = await run(JSON.parse(line));
    answer = { ok: true, ...(await pageState()), ...given };
  } catch (error) {
    answer = { ok: false, error: String(error?.message ?? error).split("\n")[0], ...(await pageState()) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
await (browser ?? context).close();
