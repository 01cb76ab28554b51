import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, screenshot, useChromium } from "../host/chromium";
import { connectedTo, homeApp } from "../host/home";
import { written } from "../host/records";
import { openEditor, settingsChanged, settingsWith, splitWith, switchState } from "../host/settings";

useChromium();

const sent = (app: ReturnType<typeof homeApp>) => app.callsOf("set_split_tunnel").map((call) => call.args.splitTunnel);
const editor = (page: Page) => page.locator("[data-split-editor]");
const rules = (page: Page, list: string) => page.locator(`[data-rules=${list}] [data-rule]`).evaluateAll((lines) => lines.map((line) => line.getAttribute("data-rule")));
const appLines = (page: Page) => page.locator("[data-app-list] [data-app]").evaluateAll((lines) => lines.map((line) => line.getAttribute("data-app")));
const field = (page: Page, list: string) => page.locator(`[data-rules=${list}] input`);
const addButton = (page: Page, list: string) => page.locator(`[data-rules=${list}]`).getByRole("button", { name: "Add", exact: true });
const mail = { name: "Mail", path: "/Applications/Mail.app", icon: null };
const notes = { name: "Notes", path: "/Applications/Notes.app", icon: null };

describe("the split-tunnelling editor", () => {
  test("no record: the switch is off and disabled and nothing else shows", async () => {
    const app = homeApp().answer("service_status", { connected: false, error: "the extension is not running" });
    const page = await openEditor(app);
    expect(await switchState(page, "Split Tunneling")).toEqual(["false", true]);
    expect(await editor(page).locator("[data-app-list], [data-rules]").count()).toBe(0);
  });

  test("switching on an empty include record sends exclude; the next change keeps exclude and the other fields", async () => {
    const app = homeApp();
    const page = await openEditor(app);
    await page.getByRole("switch", { name: "Split Tunneling" }).click();
    await callsOf(app, "set_split_tunnel");
    expect(sent(app)).toEqual([{ enabled: true, mode: "exclude", apps: [], groups: [] }]);
    // Nothing shows until the app reports the record.
    expect(await page.locator("[data-no-apps]").count()).toBe(0);
    const stored = { enabled: true, mode: "include", apps: ["/Applications/Mail.app"], groups: [{ location: "osaka", apps: ["/Applications/Notes.app"] }], app_signatures: [{ path: "/Applications/Mail.app", id: "mail", designated_requirement: null }] };
    await app.emit("service-event", settingsChanged(settingsWith({ split_tunnel: { ...stored, apps: [] } })));
    await expect.poll(() => page.locator("[data-no-apps]").textContent()).toBe("No apps yet. Until you add one, every app uses the VPN.");
    await app.emit("service-event", settingsChanged(settingsWith({ split_tunnel: stored })));
    await expect.poll(() => appLines(page)).toEqual(["/Applications/Mail.app"]);
    await page.getByRole("switch", { name: "Split Tunneling" }).click();
    await callsOf(app, "set_split_tunnel", 2);
    // Turning off keeps every list; the group and signatures go back unchanged.
    expect(sent(app)[1]).toEqual({ ...stored, enabled: false, mode: "exclude" });
  });

  test("domain and address rules: cleaned before saving, refused ones marked, duplicates dropped, removal by exact text", async () => {
    const app = homeApp(written.tunnel_states.disconnected, splitWith({ domains: ["example.com", "Example.com"], ip_ranges: ["10.0.0.0/8"] }));
    const page = await openEditor(app);
    await expect.poll(() => rules(page, "domains")).toEqual(["example.com", "Example.com"]);
    expect(await page.locator("[data-rules=domains] h3").textContent()).toBe("Custom Domain Rules (bypass VPN) (2)");
    expect(await addButton(page, "domains").isDisabled()).toBe(true);

    const typed: [string, string, string, string | null][] = [
      ["domains", "HTTPS://YouTube.COM/watch?v=1", "youtube.com", null],
      ["domains", "*.example.org.", "example.org", null],
      ["domains", "localhost", "", "Enter a domain such as example.com."],
      ["domains", "example.com:8080", "", "Enter a domain such as example.com."],
      ["ip_ranges", "10.0.0.1/024", "10.0.0.1/24", null],
      ["ip_ranges", "FE80::1", "fe80::1", null],
      ["ip_ranges", "10.0.0.0/33", "", "Enter an IP address or a range such as 10.0.0.0/24."],
    ];
    for (const [list, input, stored, invalid] of typed) {
      const before = sent(app).length;
      await field(page, list).fill(input);
      await field(page, list).press("Enter");
      if (invalid) {
        await expect.poll(() => field(page, list).getAttribute("aria-invalid")).toBe("true");
        expect(await page.locator(`[data-rules=${list}] p`).textContent()).toBe(invalid);
        expect(await field(page, list).inputValue()).toBe(input);
        await field(page, list).pressSequentially("x");
        expect(await field(page, list).getAttribute("aria-invalid")).toBe("false");
        expect(await page.locator(`[data-rules=${list}] p`).count()).toBe(0);
        await field(page, list).fill("");
        expect(sent(app).length).toBe(before);
        continue;
      }
      await callsOf(app, "set_split_tunnel", before + 1);
      const record = sent(app).at(-1) as Record<string, string[]>;
      expect(record[list].at(-1)).toBe(stored);
      expect(await field(page, list).inputValue()).toBe("");
      // The list takes a new rule only once the save is answered: its remove buttons come back.
      await expect.poll(() => page.locator("[data-rules=domains] [data-rule] button").first().isEnabled(), { timeout: 20_000 }).toBe(true);
    }
    // The lists show only what the app reports: the saves above were never confirmed.
    expect(await rules(page, "domains")).toEqual(["example.com", "Example.com"]);

    const count = sent(app).length;
    await field(page, "domains").fill("EXAMPLE.com");
    await addButton(page, "domains").click();
    await expect.poll(() => field(page, "domains").inputValue()).toBe("");
    await page.waitForTimeout(300);
    expect(sent(app).length).toBe(count);

    await page.getByRole("button", { name: "Remove Example.com", exact: true }).click();
    await callsOf(app, "set_split_tunnel", count + 1);
    expect(sent(app).at(-1)).toMatchObject({ mode: "exclude", domains: ["example.com"], ip_ranges: ["10.0.0.0/8"] });
  });

  test("apps: details for every path, removal by exact text, a failed save keeps the lists and shows its message", async () => {
    const icon = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    const app = homeApp(written.tunnel_states.disconnected, splitWith({ apps: ["/Applications/Mail.app", "/applications/mail.app"], groups: [{ location: "paris", apps: ["/Applications/Notes.app"] }] }))
      .answer("split_app_details", (args: Record<string, unknown>) => (args.paths as string[]).filter((path) => path === "/Applications/Mail.app").map((path) => ({ name: "Mail", path, icon })))
      .fail("set_split_tunnel", "the core refused the rules");
    const page = await openEditor(app);
    expect((await callsOf(app, "split_app_details"))[0].args).toEqual({ paths: ["/Applications/Mail.app", "/applications/mail.app", "/Applications/Notes.app"] });
    const lines = page.locator("[data-app-list] [data-app]");
    // Both spellings share the cache entry of the lower-cased path.
    await expect.poll(() => lines.locator("img").count()).toBe(2);
    expect(await lines.first().textContent()).toBe("Mail/Applications/Mail.app");
    expect(await page.locator("[data-app-list] h3").textContent()).toBe("Selected Applications (2)");

    await lines.nth(1).getByRole("button", { name: "Remove" }).click();
    await callsOf(app, "set_split_tunnel");
    expect(sent(app)[0]).toMatchObject({ mode: "exclude", apps: ["/Applications/Mail.app"], groups: [{ location: "paris", apps: ["/Applications/Notes.app"] }] });
    await expect.poll(() => editor(page).locator("[data-error-box]").textContent()).toBe("the core refused the rules");
    expect(await appLines(page)).toEqual(["/Applications/Mail.app", "/applications/mail.app"]);
    app.answer("set_split_tunnel", null);
    await field(page, "domains").fill("example.com");
    await field(page, "domains").press("Enter");
    await callsOf(app, "set_split_tunnel", 2);
    await expect.poll(() => editor(page).locator("[data-error-box]").count()).toBe(0);
  });

  test("the picker: search, Added without regard to case, picking, browsing with and without details, cancelling", async () => {
    const app = homeApp(written.tunnel_states.disconnected, splitWith({ apps: ["/applications/mail.app"] }))
      .answer("split_installed_apps", [mail, notes, { name: "Calendar", path: "/Applications/Calendar.app", icon: null }])
      .answer("split_app_details", []);
    const page = await openEditor(app);
    const picker = page.getByRole("dialog", { name: "Select Application" });
    const open = async () => {
      await page.getByRole("button", { name: "Add Application" }).click();
      await expect.poll(() => picker.locator("[data-installed-app]").count()).toBeGreaterThan(0);
    };
    await open();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Search by name, publisher, or path...");
    const mailButton = picker.locator('[data-installed-app="/Applications/Mail.app"]');
    expect([await mailButton.isDisabled(), await mailButton.textContent()]).toEqual([true, "Mail/Applications/Mail.appAdded"]);
    await picker.getByRole("textbox").fill("  NOTES ");
    await expect.poll(() => picker.locator("[data-installed-app]").count()).toBe(1);
    await picker.getByRole("textbox").fill("nothing like it");
    await expect.poll(() => picker.textContent()).toContain("No applications foundTry a different search term");
    await picker.getByRole("textbox").fill("");
    await picker.locator('[data-installed-app="/Applications/Notes.app"]').click();
    await callsOf(app, "set_split_tunnel");
    expect(await picker.count()).toBe(0);
    expect(sent(app)[0]).toMatchObject({ apps: ["/applications/mail.app", "/Applications/Notes.app"] });

    // Browsing: a cancelled or failed chooser, a listed path in other letters, then paths outside the list.
    const browse = async (answer: { ok: unknown } | { error: unknown }) => {
      app.respond("split_pick_app", () => answer);
      if ((await picker.count()) === 0) await open();
      const before = app.callsOf("split_pick_app").length;
      await picker.getByRole("button", { name: "Browse for a program…" }).click();
      await callsOf(app, "split_pick_app", before + 1);
    };
    await browse({ ok: null });
    await browse({ error: "no chooser" });
    await page.waitForTimeout(300);
    expect(await picker.count()).toBe(1);
    expect(app.callsOf("split_pick_app")[0].args).toEqual({ title: "Choose the program" });
    await picker.getByRole("button", { name: "Cancel", exact: true }).last().click();
    expect(await picker.count()).toBe(0);

    await browse({ ok: "/APPLICATIONS/MAIL.APP" });
    await expect.poll(() => picker.count()).toBe(0);
    await page.waitForTimeout(300);
    expect(sent(app)).toHaveLength(1);

    app.answer("split_app_details", (args: Record<string, unknown>) => (args.paths as string[]).map((path) => ({ name: "Tool Box", path, icon: null })));
    await browse({ ok: "/opt/tools/Toolbox.app" });
    await callsOf(app, "set_split_tunnel", 2);
    expect(sent(app)[1]).toMatchObject({ apps: ["/applications/mail.app", "/opt/tools/Toolbox.app"] });

    app.fail("split_app_details", "no details");
    await browse({ ok: "/opt/other/Thing.app" });
    await callsOf(app, "set_split_tunnel", 3);
    // The reported record shows each with the name it was picked with.
    await app.emit("service-event", settingsChanged(splitWith({ apps: ["/opt/tools/Toolbox.app", "/opt/other/Thing.app"] })));
    await expect.poll(() => page.locator("[data-app-list] [data-app]").allTextContents()).toEqual(["Tool Box/opt/tools/Toolbox.app", "Thing.app/opt/other/Thing.app"]);
    expect(await page.locator("[data-app-list] [data-neutral-icon]").count()).toBe(2);
  });

  test("installed apps failing: nothing found, browsing still works; the overlay closes the picker", async () => {
    const app = homeApp(written.tunnel_states.disconnected, splitWith({})).fail("split_installed_apps", "no list").answer("split_pick_app", "/opt/a/A.app");
    const page = await openEditor(app);
    await page.getByRole("button", { name: "Add Application" }).click();
    const picker = page.getByRole("dialog", { name: "Select Application" });
    await expect.poll(() => picker.textContent()).toContain("No applications foundTry a different search term");
    await picker.click({ position: { x: 10, y: 10 } });
    expect(await picker.count()).toBe(1);
    await page.mouse.click(5, 745);
    await expect.poll(() => picker.count()).toBe(0);
    await page.getByRole("button", { name: "Add Application" }).click();
    await picker.getByRole("button", { name: "Browse for a program…" }).click();
    await callsOf(app, "set_split_tunnel");
    expect(sent(app)[0]).toMatchObject({ apps: ["/opt/a/A.app"] });
  });

  test("the fields stay in place as the status line, a refused rule's line and a failed save's line appear", async () => {
    const app = homeApp(written.tunnel_states.disconnected, splitWith({})).fail("set_split_tunnel", "the core refused the rules");
    const page = await openEditor(app);
    const places = () => Promise.all(["domains", "ip_ranges"].map(async (list) => (await field(page, list).boundingBox())!.y));
    const before = await places();
    const state = connectedTo("paris", 1) as { info: Record<string, unknown> };
    const steps: [string, () => Promise<unknown>, string][] = [
      ["status", () => app.emit("service-event", { type: "state_changed", state: { ...state, info: { ...state.info, split: { type: "active" } } } }), "[data-split-status]"],
      ["refused rule", () => field(page, "domains").fill("localhost").then(() => field(page, "domains").press("Enter")), "#rule-invalid-domains"],
      ["failed save", () => field(page, "ip_ranges").fill("10.0.0.0/24").then(() => field(page, "ip_ranges").press("Enter")), "[data-error-box]"],
    ];
    for (const [name, step, line] of steps) {
      await step();
      await expect.poll(() => page.locator(line).count()).toBe(1);
      expect([name, await places()]).toEqual([name, before]);
    }
  });

  test("the status line follows the connection's split status", async () => {
    const app = homeApp(written.tunnel_states.disconnected, splitWith({}));
    const page = await openEditor(app);
    const status = page.locator("[data-split-status]");
    const connected = (split: unknown) => {
      const state = connectedTo("paris", 1) as { info: Record<string, unknown> };
      return { type: "state_changed", state: { ...state, info: { ...state.info, split } } };
    };
    const shown: [unknown, string | null][] = [
      [connected({ type: "active" }), "Split tunneling is working on this connection."],
      [connected({ type: "failed", message: "IKEv2 cannot split" }), "Split tunneling is not working, so every app uses the VPN: IKEv2 cannot split"],
      [connected({ type: "off" }), null],
      [{ type: "state_changed", state: written.tunnel_states.disconnected }, null],
    ];
    for (const [event, text] of shown) {
      await app.emit("service-event", event);
      if (text === null) await expect.poll(() => status.count()).toBe(0);
      else await expect.poll(() => status.textContent()).toBe(text);
    }
  });
});

test.each(["light", "dark"])("screenshot: the editor with lists, %s", async (theme) => {
  const app = homeApp(
    written.tunnel_states.disconnected,
    splitWith({ apps: ["/Applications/Mail.app", "/opt/tools/Toolbox.app"], domains: ["youtube.com", "example.org"], ip_ranges: ["10.0.0.0/24", "fe80::1"] }),
  ).answer("split_app_details", [mail]);
  const page = await openEditor(app, { theme });
  const state = connectedTo("paris", 1) as { info: Record<string, unknown> };
  await app.emit("service-event", { type: "state_changed", state: { ...state, info: { ...state.info, split: { type: "active" } } } });
  await expect.poll(() => page.locator("[data-split-status]").count()).toBe(1);
  await expect.poll(() => rules(page, "ip_ranges")).toEqual(["10.0.0.0/24", "fe80::1"]);
  await screenshot(page, `split-editor-${theme}`);
  await page.getByRole("button", { name: "Add Application" }).click();
  await expect.poll(() => page.locator("[data-installed]").textContent()).toContain("No applications found");
  await screenshot(page, `split-picker-${theme}`);
});
