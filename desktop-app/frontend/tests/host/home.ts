import type { Page } from "playwright-core";
import { expect } from "vitest";
import { FakeApp } from "./fakeApp";
import { readyStatus, user, written } from "./records";

// A signed-in window on its home screen with the service ready; tests change the answers.

export const kept = { "apple.kept1x": "1" };

export const transportOptions = [
  { mode: "automatic", name: "Automatic" },
  { mode: "wire_guard", name: "WireGuard" },
  { mode: "stealth", name: "Tessline" },
  { mode: "openvpn", name: "OpenVPN" },
  { mode: "ikev2", name: "IKEv2" },
];

export function homeApp(state: unknown = written.tunnel_states.disconnected, settings: unknown = written.settings.default): FakeApp {
  return new FakeApp()
    .answer("account_profile", user)
    .answer("service_status", readyStatus)
    .answer("vpn_state", state)
    .answer("vpn_settings", settings)
    .answer("transport_options", transportOptions);
}

export const stateChanged = (state: unknown) => ({ type: "state_changed", state });

// One set-up step of each kind the home screen's card shows.
export const setupSteps = [
  { kind: "approval", pane: "login_items" },
  { kind: "approval", pane: "privacy_security" },
  { kind: "vpn_permission" },
  { kind: "restart" },
  { kind: "move" },
  { kind: "failed", detail: "Unit quorvel-tunnel-extension.service not found." },
];

// A connected state of `location` with its own start time and transport.
export function connectedTo(location: string, connectedAt: number, transport: unknown = { type: "wire_guard" }, server = "paris-1") {
  const info = (written.tunnel_states.connected as { info: Record<string, unknown> }).info;
  return { type: "connected", info: { ...info, location, server, transport, connected_at: connectedAt } };
}

export const connectButton = (page: Page) => page.locator("[data-connect-button]");
export const buttonMode = (page: Page) => connectButton(page).getAttribute("data-connect-button");

// Waits until the home screen shows `mode` and the model listens to the app's events.
export async function homeShown(page: Page, app: FakeApp, mode = "connect") {
  await expect.poll(() => app.subscribed("service-status") && app.subscribed("service-event") && app.callsOf("service_status").length > 0, { timeout: 20_000 }).toBe(true);
  await expect.poll(() => buttonMode(page), { timeout: 20_000 }).toBe(mode);
}

// A fixed time for tests that read clocks: the page's clock stops there (install it with `clock`).
export const frozenAt = Date.parse("2026-01-15T12:10:00Z");
export const frozenSeconds = frozenAt / 1000;

// Opens a page from the side bar, then moves the pointer off the bar and waits until the bar has
// narrowed again: while it narrows the page area widens, and a click on a page's button would
// land where the button was a moment before.
export async function openFromSidebar(page: Page, name: string) {
  const bar = page.locator("nav");
  await bar.getByRole("button", { name }).click();
  const area = (await page.locator("main").boundingBox())!;
  await page.mouse.move(area.x + area.width - 2, area.y + area.height - 2);
  await expect.poll(async () => [await bar.getAttribute("data-wide"), (await bar.boundingBox())?.width]).toEqual(["false", 64]);
}
