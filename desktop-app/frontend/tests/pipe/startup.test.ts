import { afterEach, expect, test } from "vitest";
import { callsOf, openPage, screenshot, useChromium } from "../host/chromium";
import { FakeApp } from "../host/fakeApp";
import { UiHost } from "../host/uiHost";

// The built page behind the real shell (qv-ui-host --pipe): the embedded assets, the policy with
// its script hashes and the permission table; the fake app answers what the shell admitted.

useChromium();

let host: UiHost | undefined;
afterEach(async () => {
  expect(await host?.quit()).toBe(0);
  host = undefined;
});

test("the main window starts from the embedded assets under the app's policy", async () => {
  host = new UiHost(["--pipe"], { app: new FakeApp().answer("legacy_preferences", { favourites: [], language: "fr", location: null, theme: "light" }) });
  const { page, app, policies } = await openPage({ host });
  await callsOf(app, "window_ready");
  expect(policies[0]).toMatch(/script-src 'self'( 'sha256-[A-Za-z0-9+/]+=')+/);
  expect(app.callsOf("legacy_preferences")).toHaveLength(1);
  expect(app.callsOf("set_window_theme").map((call) => call.args)).toEqual([{ dark: false }, { dark: false }]);
  expect(app.calls.every((call) => call.window === "main" && !call.command.startsWith("shell:"))).toBe(true);
  expect((await callsOf(app, "set_language"))[0].args).toEqual({ language: "fr" });

  await expect.poll(() => page.locator("[data-account=signed-out]").count()).toBe(1);
  await app.emit("signed-out", "device_removed");
  await expect.poll(() => page.getByRole("alert").textContent()).toBe(
    "Votre appareil a été retiré du tableau de bord. Veuillez vous reconnecter.",
  );
  const refused = await page.evaluate(async () => {
    const call = (name: string) => fetch(`http://ipc.localhost/${name}`, { method: "POST", body: "{}" }).then((r) => r.json());
    return [await call("opener:open_url"), await call("check_for_update")];
  });
  expect(refused).toEqual(["Command opener:open_url not allowed by ACL", "Command check_for_update not found"]);
  await screenshot(page, "pipe-signed-out-fr");
});

test("the update splash: its theme call is refused by the table, ignored, and the splash draws", async () => {
  host = new UiHost(["--pipe"]);
  const { page, app } = await openPage({ host, window: "splash", query: "?splash=1&version=2.1.0&lang=de" });
  await expect.poll(() => page.getByText("Quorvel VPN wird auf 2.1.0 aktualisiert…").count()).toBe(1);
  expect(await page.getByText("Die App öffnet sich gleich von selbst wieder.").count()).toBe(1);
  expect(app.calls).toEqual([]);
});
