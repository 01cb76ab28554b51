import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page, type Route } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { FakeApp } from "./fakeApp";
import type { UiHost } from "./uiHost";

// Headless Chromium showing the built page: one browser per test file, a fresh context per page.
// http://qv.localhost serves the build, http://ipc.localhost is the fake app; nothing else may be
// requested, and a policy violation or console error fails the test.

const here = fileURLToPath(new URL(".", import.meta.url));
export const distFolder = resolve(process.env.QV_UI_DIST ?? join(here, "../../dist"));
const screenshotFolder = process.env.QV_UI_SCREENSHOTS ?? join(here, "../../../../build/ui-screenshots");

// The app's policy (desktop-app/app-config), as the shell sends it with every page.
export const contentSecurityPolicy = [
  "default-src 'self'",
  "connect-src ipc: http://ipc.localhost 'self'",
  "font-src 'self' data:",
  "img-src 'self' data:",
  "media-src 'self' blob:",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
].join("; ");

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".mp4": "video/mp4",
  ".jpg": "image/jpeg",
};

const cors = {
  "Access-Control-Allow-Origin": "http://qv.localhost",
  "Access-Control-Allow-Methods": "POST",
  "Access-Control-Allow-Headers": "Content-Type",
};

export interface OpenOptions {
  app?: FakeApp;
  // Behind the real shell (qv-ui-host --pipe): its assets, policy and permission table.
  host?: UiHost;
  window?: string;
  storage?: Record<string, string>;
  query?: string;
  locale?: string;
  reducedMotion?: "reduce" | "no-preference";
  clock?: boolean;
  wait?: boolean;
}

export interface Opened {
  page: Page;
  context: BrowserContext;
  app: FakeApp;
  problems: string[];
  // The Content-Security-Policy header of every page served.
  policies: string[];
}

let browser: Browser | undefined;
const contexts: { context: BrowserContext; problems: string[] }[] = [];

export function useChromium(): void {
  beforeAll(async () => {
    browser = await chromium.launch({
      executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
    });
  });
  afterEach(async () => {
    const open = contexts.splice(0);
    for (const { context } of open) await context.close();
    for (const { problems } of open) expect(problems).toEqual([]);
  });
  afterAll(async () => {
    await browser?.close();
  });
}

async function serveAsset(route: Route, path: string): Promise<void> {
  const file = join(distFolder, path === "/" ? "index.html" : path);
  if (!file.startsWith(distFolder) || !existsSync(file) || !statSync(file).isFile()) {
    await route.fulfill({ status: 404, body: "not found" });
    return;
  }
  const headers: Record<string, string> = { "Content-Type": types[extname(file)] ?? "application/octet-stream" };
  if (file.endsWith(".html")) headers["Content-Security-Policy"] = contentSecurityPolicy;
  await route.fulfill({ status: 200, headers, body: readFileSync(file) });
}

async function serveIpc(route: Route, app: FakeApp, command: string): Promise<void> {
  const request = route.request();
  if (request.method() === "OPTIONS") {
    await route.fulfill({ status: 204, headers: cors });
    return;
  }
  let args: Record<string, unknown> = {};
  try {
    args = JSON.parse(request.postData() || "{}");
  } catch {
    await route.fulfill({ status: 400, headers: cors, contentType: "application/json", body: JSON.stringify("not JSON") });
    return;
  }
  const outcome = await app.handle(decodeURIComponent(command), args);
  const ok = "ok" in outcome;
  await route.fulfill({
    status: ok ? 200 : 400,
    headers: cors,
    contentType: "application/json",
    body: JSON.stringify(ok ? outcome.ok : outcome.error),
  });
}

async function pipeRoute(route: Route, host: UiHost, window: string): Promise<void> {
  const request = route.request();
  const answer = await host.route({
    window,
    origin: new URL(request.frame().url() || "http://qv.localhost/").origin,
    method: request.method(),
    url: request.url(),
    body: request.postData() ?? undefined,
  });
  await route.fulfill({ status: answer.status, headers: answer.headers, body: answer.body });
}

export async function openPage(options: OpenOptions = {}): Promise<Opened> {
  if (!browser) throw new Error("useChromium() first");
  const app = options.host?.app ?? options.app ?? new FakeApp();
  const problems: string[] = [];
  const context = await browser.newContext({
    viewport: { width: 900, height: 750 },
    locale: options.locale ?? "en-US",
    timezoneId: "UTC",
    reducedMotion: options.reducedMotion ?? "no-preference",
    storageState: {
      cookies: [],
      origins: [
        {
          origin: "http://qv.localhost",
          localStorage: Object.entries(options.storage ?? {}).map(([name, value]) => ({ name, value })),
        },
      ],
    },
  });
  contexts.push({ context, problems });
  // The shell's document-start script.
  await context.addInitScript(() => {
    window.__QV_PLATFORM__ = "macos";
  });
  if (options.clock) await context.clock.install({ time: new Date("2026-01-15T12:00:00Z") });
  const host = options.host;
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    const ours = url.origin === "http://qv.localhost" || url.origin === "http://ipc.localhost";
    if (ours && host) return pipeRoute(route, host, options.window ?? "main");
    if (url.origin === "http://qv.localhost") return serveAsset(route, url.pathname);
    if (url.origin === "http://ipc.localhost") return serveIpc(route, app, url.pathname.slice(1));
    problems.push(`request outside the app: ${url.href}`);
    await route.abort();
  });
  const policies: string[] = [];
  context.on("response", (response) => {
    const policy = response.headers()["content-security-policy"];
    if (policy) policies.push(policy);
  });
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // A refused call answers 400, which Chromium reports as a failed resource; that is the bridge's business.
    if (message.location().url.startsWith("http://ipc.localhost/") || /status of 400/.test(message.text())) return;
    problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  const deliver = async (text: string) => {
    await page.evaluate((envelope) => window.__QV_IPC__?.deliver(envelope), text);
  };
  app.connect(deliver);
  if (host) host.onEvent = (_window, envelope) => void deliver(envelope).catch(() => {});
  await page.goto(`http://qv.localhost/${options.query ?? ""}`);
  return { page, context, app, problems, policies };
}

// From here only the test moves the page's installed clock: real time spent under load must not
// count. The clock runs on until the pause lands, so the pause is set a little ahead; where the
// round trip took longer than that, the pause is tried again further ahead.
export async function stopClock(page: Page, ahead = 500): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    const target = (await page.evaluate(() => Date.now())) + ahead * 2 ** attempt;
    try {
      await page.clock.pauseAt(target);
      return;
    } catch (error) {
      if (attempt >= 3 || !/fast-forward to the past/.test(String(error))) throw error;
    }
  }
}

// Waits, with a generous limit, until the app has seen `count` calls of `command`.
export async function callsOf(app: FakeApp, command: string, count = 1) {
  await expect.poll(() => app.callsOf(command).length, { timeout: 20_000 }).toBeGreaterThanOrEqual(count);
  return app.callsOf(command);
}

// Saves a screenshot and rewrites the folder's index page.
export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotFolder, { recursive: true });
  await page.screenshot({ path: join(screenshotFolder, `${name}.png`) });
  const shots = readdirSync(screenshotFolder).filter((file) => file.endsWith(".png")).sort();
  const figures = shots.map((file) => `<figure><img src="${file}" width="450"><figcaption>${file}</figcaption></figure>`);
  writeFileSync(
    join(screenshotFolder, "index.html"),
    `<!doctype html><meta charset="utf-8"><title>Window screenshots</title><style>body{display:flex;flex-wrap:wrap;gap:16px;font:14px sans-serif}</style>${figures.join("")}\n`,
  );
}
