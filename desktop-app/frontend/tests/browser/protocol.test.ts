import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, useChromium } from "../host/chromium";
import type { FakeApp } from "../host/fakeApp";
import { connectedTo, homeApp, homeShown, kept, openFromSidebar, stateChanged } from "../host/home";
import { written } from "../host/records";

useChromium();

const menuButton = (page: Page) => page.locator("[data-protocol-menu] > button");
const settingsWith = (changes: Record<string, unknown>) => ({ ...written.settings.default, ...changes });
const commandsAfterOpen = (app: FakeApp) =>
  app.calls.filter((call) => ["set_openvpn_transport", "set_transport_mode", "vpn_connect"].includes(call.command)).map((call) => [call.command, call.args]);

describe("the protocol menu", () => {
  test("OpenVPN while WireGuard is in use only opens the transports; UDP then sends transport, mode and a reconnect", async () => {
    const app = homeApp(connectedTo("osaka", 1));
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app, "disconnect");
    await expect.poll(() => page.locator("[data-protocol-shown]").textContent()).toBe("WireGuard");
    await menuButton(page).click();
    const panel = page.getByRole("dialog", { name: "Protocol" });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-mode"))).toBe("wire_guard");
    await panel.locator("[data-mode=openvpn]").click();
    expect(await panel.locator("[data-transport]").count()).toBe(3);
    expect(commandsAfterOpen(app)).toEqual([]);
    await panel.locator("[data-transport=udp]").click();
    await callsOf(app, "vpn_connect");
    expect(commandsAfterOpen(app)).toEqual([
      ["set_openvpn_transport", { transport: "udp" }],
      ["set_transport_mode", { mode: "openvpn" }],
      ["vpn_connect", { location: "osaka" }],
    ]);
    expect(await panel.count()).toBe(0);
    await expect.poll(() => page.locator("[data-protocol-shown]").textContent()).toBe("OpenVPNUDP");
  });

  test("the transport in use sends nothing; a failure restores the shown values and becomes the tooltip", async () => {
    const app = homeApp(written.tunnel_states.disconnected, settingsWith({ transport_mode: "openvpn", openvpn_transport: "tcp" })).fail("set_transport_mode", "the core refused");
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await expect.poll(() => page.locator("[data-protocol-shown]").textContent()).toBe("OpenVPNTCP");
    await menuButton(page).click();
    const panel = page.getByRole("dialog", { name: "Protocol" });
    expect(await panel.locator("[data-transport=tcp]").getAttribute("data-filled")).toBe("true");
    await panel.locator("[data-transport=tcp]").click();
    await page.waitForTimeout(300);
    expect(commandsAfterOpen(app)).toEqual([]);

    await menuButton(page).click();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest("[data-protocol-menu]") !== null)).toBe(true);
    await menuButton(page).click();
    await panel.locator("[data-mode=stealth]").click();
    await expect.poll(() => menuButton(page).getAttribute("title")).toBe("the core refused");
    expect(await page.locator("[data-protocol-shown]").textContent()).toBe("OpenVPNTCP");
    expect(commandsAfterOpen(app)).toEqual([["set_transport_mode", { mode: "stealth" }]]);
  });

  test("a pick closes the menu and leaves no tooltip; the pointer back on the button shows it", async () => {
    const app = homeApp();
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    const tooltip = page.locator("[data-protocol-menu] [role=tooltip]");
    await menuButton(page).hover();
    await expect.poll(() => tooltip.count()).toBe(1);
    await menuButton(page).click();
    await page.getByRole("dialog", { name: "Protocol" }).locator("[data-mode=stealth]").click();
    await callsOf(app, "set_transport_mode");
    await page.waitForTimeout(300);
    expect(await tooltip.count()).toBe(0);
    await page.mouse.move(0, 0);
    await menuButton(page).hover();
    await expect.poll(() => tooltip.count()).toBe(1);
  });

  test("with no protocol list the menu stays disabled", async () => {
    const app = homeApp().fail("transport_options", "not connected to the VPN service");
    const { page } = await openPage({ app, storage: kept });
    await homeShown(page, app);
    await callsOf(app, "transport_options");
    expect(await menuButton(page).isDisabled()).toBe(true);
  });
});

describe("the protocol picker on the settings page", () => {
  const openSettings = async (app: FakeApp, mode = "connect") => {
    const opened = await openPage({ app, storage: kept });
    await homeShown(opened.page, app, mode);
    await openFromSidebar(opened.page, "Application Settings");
    await expect.poll(() => opened.page.locator("[data-protocol-picker] [role=radio]").count()).toBeGreaterThan(0);
    return opened.page;
  };
  const prompt = (page: Page) => page.locator("[data-reconnect-prompt]");

  test("a fresh record shows WireGuard without the transport group; a change while disconnected asks nothing", async () => {
    const app = homeApp();
    const page = await openSettings(app);
    await expect.poll(() => page.locator("[data-protocol-picker] [aria-checked=true]").getAttribute("data-mode")).toBe("wire_guard");
    expect(await page.locator("[data-openvpn-transport]").count()).toBe(0);
    await page.locator("[data-protocol-picker] [data-mode=automatic]").click();
    expect((await callsOf(app, "set_transport_mode"))[0].args).toEqual({ mode: "automatic" });
    await page.waitForTimeout(300);
    expect(await prompt(page).count()).toBe(0);
  });

  test("a change while connected prompts; the prompt goes with a new connection; Reconnect now connects", async () => {
    const app = homeApp(connectedTo("osaka", 100));
    const page = await openSettings(app, "disconnect");
    await page.locator("[data-protocol-picker] [data-mode=stealth]").click();
    await expect.poll(() => prompt(page).count()).toBe(1);
    expect(await prompt(page).textContent()).toContain("Your protocol choice is saved. Reconnect now to use it?");
    await app.emit("service-event", stateChanged(connectedTo("osaka", 200)));
    await expect.poll(() => prompt(page).count()).toBe(0);
    await page.locator("[data-protocol-picker] [data-mode=ikev2]").click();
    await expect.poll(() => prompt(page).count()).toBe(1);
    await prompt(page).getByRole("button", { name: "Reconnect now" }).click();
    expect((await callsOf(app, "vpn_connect"))[0].args).toEqual({ location: "osaka" });
    await expect.poll(() => prompt(page).count()).toBe(0);
  });

  test("a failed list offers Retry; a failed change shows the problem's text", async () => {
    let fail = true;
    const app = homeApp()
      .respond("transport_options", () => (fail ? { error: "no answer" } : { ok: [{ mode: "wire_guard", name: "WireGuard" }, { mode: "openvpn", name: "OpenVPN" }] }))
      .fail("set_transport_mode", { message: "v1 only", problem: "protocol_requires_v2" });
    const opened = await openPage({ app, storage: kept });
    await homeShown(opened.page, app);
    const page = opened.page;
    await openFromSidebar(page, "Application Settings");
    await expect.poll(() => page.locator("[data-protocol-picker] [role=alert]").textContent()).toBe("no answer");
    fail = false;
    await page.locator("[data-protocol-picker]").getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => page.locator("[data-protocol-picker] [role=radio]").count()).toBe(2);
    await page.locator("[data-protocol-picker] [data-mode=openvpn]").click();
    await expect.poll(() => page.locator("[data-protocol-picker] [role=alert]").textContent()).toBe(
      "This protocol isn't available at this location. Select another protocol or location.",
    );
  });
});
