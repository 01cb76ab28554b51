import { mkdirSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { homeApp, stateChanged, connectedTo } from "../host/home";
import { click, findRing, grabScreen, ringPixels } from "../host/screen";
import { UiHost } from "../host/uiHost";
import { removeWindowFolders, windowFolders } from "../host/windowFolders";

// The real window (under xvfb-run): a pointer click on the connect button, found on the screen
// by its orange ring, reaches the app as vpn_connect; the app's events turn the ring green.

const folders = windowFolders("qv-ui-connect-");
// Without compositing, WebKitGTK paints every change into the X window that the screen shows.
const env = { ...folders.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
const screenshots = process.env.QV_UI_SCREENSHOTS;
afterAll(() => removeWindowFolders(folders));

const orange: [number, number, number] = [250, 125, 41];
const green: [number, number, number] = [16, 185, 129];
// Most of the pixels of a ring 150 pixels across and 4 wide (about 1,800).
const enough = 1200;

function save(name: string): void {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  execFileSync("import", ["-window", "root", join(screenshots, name)]);
}

test("a real click on Connect connects to paris; the ring turns green", async () => {
  const host = new UiHost(["--window"], { env, app: homeApp().answer("legacy_preferences", { favourites: [], language: null, location: null, theme: null }) });
  try {
    await expect.poll(() => host.eval("return document.querySelector('[data-connect-button]')?.getAttribute('data-connect-button') ?? null"), { timeout: 60_000 }).toBe("connect");
    await expect.poll(() => host.eval("return document.querySelector('[data-connect-button]').disabled"), { timeout: 60_000 }).toBe(false);
    await expect.poll(() => findRing(grabScreen(), orange, 75).count, { timeout: 60_000, interval: 500 }).toBeGreaterThan(enough);
    const ring = findRing(grabScreen(), orange, 75);
    save("window-home.png");

    click(ring.x, ring.y);
    await expect.poll(() => host.app.callsOf("vpn_connect").length, { timeout: 60_000 }).toBe(1);
    expect(host.app.callsOf("vpn_connect")[0].args).toEqual({ location: "paris" });

    await host.app.emit("service-event", stateChanged({ type: "connecting", location: "paris" }));
    await host.app.emit("service-event", stateChanged(connectedTo("paris", Math.floor(Date.now() / 1000), { type: "wire_guard" }, "paris-1")));
    // The same ring, in place, now green.
    await expect.poll(() => ringPixels(grabScreen(), green, ring, 75), { timeout: 60_000, interval: 500 }).toBeGreaterThan(enough);
    expect(ringPixels(grabScreen(), orange, ring, 75)).toBe(0);
    expect(await host.eval("return document.querySelector('[data-server-label]')?.textContent")).toBe("FR Paris #1");
    save("window-connected.png");
  } finally {
    expect(await host.quit()).toBe(0);
  }
});

test("the menu bar's menu-open-page opens the settings page in the real window", async () => {
  const host = new UiHost(["--window"], { env, app: homeApp().answer("legacy_preferences", { favourites: [], language: null, location: null, theme: null }) });
  try {
    await expect.poll(() => host.eval("return document.querySelector('[data-connect-button]')?.getAttribute('data-connect-button') ?? null"), { timeout: 60_000 }).toBe("connect");
    await expect.poll(() => host.app.callsOf("menu_take_page").length, { timeout: 60_000 }).toBe(1);
    // The shell keeps the page's subscriptions: the event is sent until the page has heard it.
    await expect
      .poll(
        async () => {
          await host.app.emit("menu-open-page", "settings");
          return host.eval("return document.querySelector('main')?.getAttribute('data-page')");
        },
        { timeout: 60_000, interval: 500 },
      )
      .toBe("settings");
    await expect.poll(() => host.eval("return document.querySelector('[data-split-summary]')?.textContent ?? null"), { timeout: 60_000 }).toBe("Off: every app uses the VPN");
    expect(host.app.callsOf("menu_take_page").length).toBeGreaterThan(1);
    await expect.poll(() => host.app.callsOf("autostart_enabled").length, { timeout: 60_000 }).toBe(1);
    // The window has painted the page before the picture is taken.
    await expect.poll(() => host.eval("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))"), { timeout: 60_000 }).toBe(true);
    save("window-settings.png");
  } finally {
    expect(await host.quit()).toBe(0);
  }
});
