import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { FakeApp } from "../host/fakeApp";
import { grabScreen, type Grab } from "../host/screen";
import { UiHost } from "../host/uiHost";
import { removeWindowFolders, windowFolders } from "../host/windowFolders";

// The real window (under xvfb-run) signed out: the globe video plays from its blob: URL, and a
// message is reported as shown only while the window has the keyboard focus (xdotool moves it).

const folders = windowFolders("qv-ui-signin-");
// Without compositing, WebKitGTK paints every change into the X window that the screen shows.
const env = { ...folders.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
const screenshots = process.env.QV_UI_SCREENSHOTS;

const banner = (id: string) => ({ id, kind: "news", title: `News ${id}`, body: "", ctaLabel: null, ctaAction: "none", dismissible: true, download: false });
const app = new FakeApp().answer("messages_state", { banner: null, modal: null });
let host: UiHost;
let other: ReturnType<typeof spawn> | undefined;

const xdotool = (...args: string[]) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
const mainWindow = () => xdotool("search", "--sync", "--onlyvisible", "--name", "Quorvel").split("\n")[0];

beforeAll(async () => {
  host = new UiHost(["--window"], { env, app });
  const stage = () => host.eval("return document.querySelector('[data-stage]')?.getAttribute('data-stage') ?? null");
  await vi.waitFor(async () => expect(await stage()).toBe("welcome"), { timeout: 60_000, interval: 200 });
});

afterAll(async () => {
  other?.kill();
  expect(await host.quit()).toBe(0);
  await removeWindowFolders(folders);
});

// Pixels that differ between two grabs below the window's header: the column and its texts stand
// still, so what changes is the video behind them.
function changedInWindow(a: Grab, b: Grab, window: { x: number; y: number; width: number; height: number }): number {
  let changed = 0;
  for (let y = window.y + 60; y < Math.min(a.height, window.y + window.height); y++) {
    for (let x = Math.max(0, window.x); x < Math.min(a.width, window.x + window.width); x++) {
      const at = (y * a.width + x) * 3;
      if (Math.abs(a.rgb[at] - b.rgb[at]) + Math.abs(a.rgb[at + 1] - b.rgb[at + 1]) + Math.abs(a.rgb[at + 2] - b.rgb[at + 2]) > 24) changed++;
    }
  }
  return changed;
}

test("the sign-in video plays from its blob: URL", async (context) => {
  // Fetched from the page's own origin under the app's policy, whatever the decoders.
  await expect.poll(() => host.eval("return document.querySelector('[data-welcome-video]').src.startsWith('blob:')"), { timeout: 60_000 }).toBe(true);
  const decodes = await host.eval<string>(`return document.createElement("video").canPlayType('video/mp4; codecs="avc1.4D4032"')`);
  // WebKitGTK decodes H.264 through GStreamer's libav plugin (gstreamer1.0-libav).
  if (decodes === "") context.skip("no H.264 decoder for WebKitGTK on this machine");
  await expect
    .poll(() => host.eval("const v = document.querySelector('[data-welcome-video]'); return v.src.startsWith('blob:') && !v.paused && v.currentTime > 0"), { timeout: 60_000 })
    .toBe(true);
  const geometry = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", mainWindow())
      .split("\n")
      .map((line) => line.split("="))
      .map(([key, value]) => [key.toLowerCase(), Number(value)]),
  ) as { x: number; y: number; width: number; height: number };
  const first = grabScreen();
  await new Promise((resolve) => setTimeout(resolve, 1_000));
  const second = grabScreen();
  expect(changedInWindow(first, second, geometry)).toBeGreaterThan(500);
  if (screenshots) {
    mkdirSync(screenshots, { recursive: true });
    execFileSync("import", ["-window", "root", join(screenshots, "window-signin-video.png")]);
  }
});

test("a message's shown report goes out only while the window has the focus", async () => {
  // Another window takes the keyboard focus.
  other = spawn("xmessage", ["-geometry", "+0+0", "elsewhere"], { stdio: "ignore" });
  const elsewhere = xdotool("search", "--sync", "--onlyvisible", "--name", "xmessage").split("\n")[0];
  xdotool("windowfocus", "--sync", elsewhere);
  await expect.poll(() => host.eval("return document.hasFocus()"), { timeout: 30_000 }).toBe(false);

  app.answer("messages_state", { banner: banner("b1"), modal: null });
  await app.emit("messages-changed");
  await expect.poll(() => host.eval("return document.querySelector('[data-message-banner]')?.getAttribute('data-message-banner') ?? null"), { timeout: 30_000 }).toBe("b1");
  // A page reload of the layer and the bell later, still nothing reported.
  await app.emit("messages-changed");
  await expect.poll(() => app.callsOf("messages_state").length, { timeout: 30_000 }).toBeGreaterThanOrEqual(3);
  expect(app.callsOf("messages_mark_shown")).toHaveLength(0);

  xdotool("windowfocus", "--sync", mainWindow());
  await expect.poll(() => app.callsOf("messages_mark_shown").length, { timeout: 30_000 }).toBe(1);
  expect(app.callsOf("messages_mark_shown")[0].args).toEqual({ id: "b1" });
});
