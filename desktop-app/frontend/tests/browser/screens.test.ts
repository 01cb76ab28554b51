import { describe, expect, test } from "vitest";
import { openPage, screenshot, useChromium } from "../host/chromium";
import { connectedTo, homeApp, homeShown, kept, setupSteps, stateChanged } from "../host/home";
import { written } from "../host/records";

// Screenshots of the home screen's states, its picker and menu, and every set-up card.

useChromium();

// Name, state and the button's mode in it.
const states: [string, unknown, string][] = [
  ["disconnected", written.tunnel_states.disconnected, "connect"],
  ["connecting", written.tunnel_states.connecting, "connecting"],
  ["connected", connectedTo("paris", Math.floor(Date.now() / 1000) - 3723, { type: "wire_guard" }, "paris-3"), "disconnect"],
  ["reconnecting", written.tunnel_states.reconnecting, "reconnecting"],
  ["disconnecting", written.tunnel_states.disconnecting, "disconnecting"],
  ["blocked", written.tunnel_states.blocked, "connect"],
];

describe.each([
  ["en", "dark"],
  ["en", "light"],
  ["ja", "dark"],
  ["ja", "light"],
  ["fr", "dark"],
  ["de", "light"],
])("home in %s, %s", (language, theme) => {
  test("each tunnel state", async () => {
    const app = homeApp().answer("statistics", written.statistics.live);
    const { page } = await openPage({ app, storage: { ...kept, language, theme } });
    await homeShown(page, app);
    for (const [name, state, mode] of states) {
      await app.emit("service-event", stateChanged(state));
      await expect.poll(() => page.locator("[data-connect-button]").getAttribute("data-connect-button")).toBe(mode);
      // The map's pan (1.2 s) and, when connected, two rate samples.
      await page.waitForTimeout(1_500);
      await screenshot(page, `home-${name}-${theme}-${language}`);
    }
  });
});

test("picker open, protocol menu open", async () => {
  const app = homeApp(written.tunnel_states.connected);
  const { page } = await openPage({ app, storage: { ...kept, favoriteLocations: '["osaka","london"]' } });
  await homeShown(page, app, "disconnect");
  await page.locator("[data-picker-button]").click();
  await screenshot(page, "home-picker-open");
  await page.keyboard.press("Escape");
  await page.locator("[data-protocol-menu] > button").click();
  await page.getByRole("dialog", { name: "Protocol" }).locator("[data-mode=openvpn]").click();
  await screenshot(page, "home-protocol-menu-open");
});

test.each(["en", "fr", "de", "ja"])("every set-up card in %s", async (language) => {
  const steps = setupSteps;
  const app = homeApp().answer("service_status", { connected: false, error: null, setup: steps[0] });
  const { page } = await openPage({ app, storage: { ...kept, language } });
  await homeShown(page, app);
  for (const step of steps) {
    await app.emit("service-status", { connected: false, error: null, setup: step });
    await expect.poll(() => page.locator("[data-setup-card]").getAttribute("data-setup-card")).toBe(step.kind);
    await screenshot(page, `setup-${step.kind}${"pane" in step ? `-${step.pane}` : ""}-${language}`);
  }
});
