import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { homeApp } from "../host/home";
import { UiHost } from "../host/uiHost";
import { removeWindowFolders, windowFolders } from "../host/windowFolders";

// The real window (under xvfb-run) signed in: the menu bar's request opens the settings page,
// and each time the window gains the keyboard focus (xdotool moves it) the browser protection state is asked again.

const folders = windowFolders("qv-ui-safari-");
const env = { ...folders.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
const screenshots = process.env.QV_UI_SCREENSHOTS;
const xdotool = (...args: string[]) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();
let other: ReturnType<typeof spawn> | undefined;

afterAll(async () => {
  other?.kill();
  await removeWindowFolders(folders);
});

test("menu-open-page shows the settings page; focusing the window asks for the Safari state again", async () => {
  const app = homeApp().answer("safari_state", {
    supported: true,
    proxy: "stopped",
    awaitingApproval: false,
    lastAttemptFailed: true,
    systemExtension: "allowed",
    configured: false,
    safariExtension: false,
    missingFromApp: false,
    problem: null,
  });
  const host = new UiHost(["--window"], { env, app });
  try {
    await expect.poll(() => host.eval("return document.querySelector('[data-connect-button]')?.getAttribute('data-connect-button') ?? null"), { timeout: 60_000 }).toBe("connect");
    expect(app.callsOf("safari_state")).toHaveLength(0);
    app.answer("menu_take_page", "settings");
    // The home page may still be subscribing: the request is repeated until the page follows it.
    const page = async () => {
      await app.emit("menu-open-page", "settings");
      return host.eval("return document.querySelector('main')?.getAttribute('data-page') ?? null");
    };
    await expect.poll(page, { timeout: 30_000, interval: 500 }).toBe("settings");
    await expect.poll(() => app.callsOf("safari_state").length, { timeout: 30_000 }).toBe(1);
    await expect.poll(() => host.eval("return document.querySelector('[data-browser-protection-section]') !== null"), { timeout: 30_000 }).toBe(true);

    other = spawn("xmessage", ["-geometry", "+0+0", "elsewhere"], { stdio: "ignore" });
    const elsewhere = xdotool("search", "--sync", "--onlyvisible", "--name", "xmessage").split("\n")[0];
    xdotool("windowfocus", "--sync", elsewhere);
    await expect.poll(() => host.eval("return document.hasFocus()"), { timeout: 30_000 }).toBe(false);
    const before = app.callsOf("safari_state").length;
    const main = xdotool("search", "--sync", "--onlyvisible", "--name", "Quorvel").split("\n")[0];
    xdotool("windowfocus", "--sync", main);
    await expect.poll(() => app.callsOf("safari_state").length, { timeout: 30_000 }).toBe(before + 1);
    // WebKitGTK repeats the focus event; the gain of focus is asked once.
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    expect(app.callsOf("safari_state")).toHaveLength(before + 1);
    if (screenshots) {
      mkdirSync(screenshots, { recursive: true });
      execFileSync("import", ["-window", "root", join(screenshots, "window-settings-safari.png")]);
    }
  } finally {
    expect(await host.quit()).toBe(0);
  }
});
