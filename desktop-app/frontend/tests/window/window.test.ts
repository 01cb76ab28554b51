import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { FakeApp } from "../host/fakeApp";
import { UiHost } from "../host/uiHost";
import { removeWindowFolders, windowFolders } from "../host/windowFolders";

// The real window (run under xvfb-run): the built page in WebKitGTK, its calls over ipc:.

const folders = windowFolders("qv-ui-window-");
const env = folders.env;
const screenshots = process.env.QV_UI_SCREENSHOTS;
afterAll(() => removeWindowFolders(folders));

async function calls(app: FakeApp, command: string, count = 1) {
  await expect.poll(() => app.callsOf(command).length, { timeout: 60_000, interval: 100 }).toBeGreaterThanOrEqual(count);
  return app.callsOf(command);
}

test("the page starts in the real window over ipc:, and a relaunch skips the 1.x carry-over", async () => {
  const first = new UiHost(["--window"], { env, app: new FakeApp().answer("legacy_preferences", { favourites: [], language: "ja", location: "osaka", theme: null }) });
  try {
    await calls(first.app, "window_ready");
    expect(first.app.calls[0].command).toBe("legacy_preferences");
    expect(first.app.callsOf("set_window_theme").map((call) => call.args)).toEqual([{ dark: true }]);
    expect(first.app.calls.every((call) => call.window === "main")).toBe(true);
    expect((await calls(first.app, "set_language"))[0].args).toEqual({ language: "ja" });
    expect(await first.eval("return [location.href, document.documentElement.className, localStorage.getItem('location')]")).toEqual([
      "qv://localhost/index.html",
      "dark platform-macos",
      "osaka",
    ]);
    await expect.poll(() => first.eval("return document.querySelector('[data-account]')?.getAttribute('data-account')"), { timeout: 30_000 }).toBe("signed-out");
    await first.app.emit("signed-out", "session_ended");
    await expect.poll(() => first.eval("return document.querySelector('[role=alert]')?.textContent"), { timeout: 30_000 }).toBe(
      "セッションの有効期限が切れました。もう一度サインインしてください。",
    );
    if (screenshots) {
      mkdirSync(screenshots, { recursive: true });
      execFileSync("import", ["-window", "root", join(screenshots, "window-signed-out-ja.png")]);
    }
  } finally {
    expect(await first.quit()).toBe(0);
  }

  const second = new UiHost(["--window"], { env });
  try {
    await calls(second.app, "window_ready");
    expect(second.app.callsOf("legacy_preferences")).toEqual([]);
    expect((await calls(second.app, "set_language"))[0].args).toEqual({ language: "ja" });
  } finally {
    expect(await second.quit()).toBe(0);
  }
});
