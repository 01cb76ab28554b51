import { execFileSync } from "node:child_process";
import { afterAll, expect, test } from "vitest";
import { homeApp } from "../host/home";
import { UiHost } from "../host/uiHost";
import { removeWindowFolders, windowFolders } from "../host/windowFolders";

// The real window (under xvfb-run, as root) in a network namespace of its own: WebKitGTK's
// navigator.onLine and its online and offline events follow the namespace's default route, and
// the home screen's offline banner follows them.

const folders = windowFolders("qv-ui-offline-");
const namespace = `qv-ui-offline-${process.pid}`;
const ip = (...args: string[]) => execFileSync("ip", ["-n", namespace, ...args], { stdio: "pipe" });
const offlineText = "You're offline. Check your internet connection; Quorvel reconnects when it's back.";

function goOnline() {
  ip("link", "set", "wire", "up");
  ip("route", "add", "default", "via", "10.201.0.1");
}

function goOffline() {
  ip("route", "del", "default");
  ip("link", "set", "wire", "down");
}

afterAll(async () => {
  execFileSync("ip", ["netns", "del", namespace], { stdio: "ignore" });
  await removeWindowFolders(folders);
});

test("the offline banner follows the network in the real window", async () => {
  execFileSync("ip", ["netns", "add", namespace]);
  ip("link", "set", "lo", "up");
  ip("link", "add", "wire", "type", "veth", "peer", "name", "peer");
  ip("link", "set", "peer", "up");
  ip("addr", "add", "10.201.0.2/24", "dev", "wire");
  goOnline();

  const app = homeApp().answer("legacy_preferences", { favourites: [], language: null, location: null, theme: null });
  const host = new UiHost(["--window"], { env: folders.env, app, wrap: ["ip", "netns", "exec", namespace] });
  const banner = () => host.eval<string | null>("return document.querySelector('[data-banner=offline]')?.textContent ?? null");
  try {
    await expect.poll(() => host.eval("return document.querySelector('[data-connect-button]')?.getAttribute('data-connect-button') ?? null"), { timeout: 60_000 }).toBe("connect");
    expect(await host.eval("return navigator.onLine")).toBe(true);
    expect(await banner()).toBeNull();

    goOffline();
    await expect.poll(banner, { timeout: 30_000, interval: 250 }).toBe(offlineText);
    goOnline();
    await expect.poll(banner, { timeout: 30_000, interval: 250 }).toBeNull();
  } finally {
    expect(await host.quit()).toBe(0);
  }
});
