import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, screenshot, stopClock, useChromium } from "../host/chromium";
import { FakeApp } from "../host/fakeApp";
import { homeApp, homeShown, kept } from "../host/home";
import { user } from "../host/records";

// The message layer, the header's bell and the profile page against the fake app.

useChromium();

const message = (id: string, more: Record<string, unknown> = {}) => ({
  id,
  kind: "news",
  title: `Title ${id}`,
  body: "First line\nSecond line",
  ctaLabel: null,
  ctaAction: "none",
  dismissible: true,
  download: false,
  ...more,
});
const item = (id: string, updatedAt: number | null, more: Record<string, unknown> = {}) => ({
  ...message(id, more),
  updatedAt,
  seen: false,
  receivedAt: null,
  actionable: true,
});

// The page's focus as the window's: headless pages always report focus, so tests set it.
async function setFocus(page: Page, focused: boolean) {
  await page.evaluate((value) => {
    document.hasFocus = () => value;
    if (value) window.dispatchEvent(new Event("focus"));
    else window.dispatchEvent(new Event("blur"));
  }, focused);
}

async function shown(app: FakeApp, options: { clock?: boolean; signedIn?: boolean } = {}) {
  if (options.signedIn) app.answer("account_profile", user);
  const opened = await openPage({ app, storage: kept, clock: options.clock });
  await opened.page.bringToFront();
  await callsOf(app, "messages_state");
  await callsOf(app, "messages_bell");
  return opened;
}

const banner = (page: Page) => page.locator("[data-message-banner]");
const modal = (page: Page) => page.locator("[data-message-modal]");

describe("message layer", () => {
  test("a banner's action: Learn more, Update now, its own label or none; a press acts and reloads", async () => {
    const cases: [Record<string, unknown>, string | null][] = [
      [{ ctaAction: "url", ctaLabel: null }, "Learn more"],
      [{ ctaAction: "update", ctaLabel: null, kind: "update" }, "Update now"],
      [{ ctaAction: "url", ctaLabel: "See plans" }, "See plans"],
      [{ ctaAction: "none", ctaLabel: "Ignored" }, null],
    ];
    const app = new FakeApp();
    const { page } = await shown(app);
    for (const [index, [more, label]] of cases.entries()) {
      app.answer("messages_state", { banner: message(`b${index}`, more), modal: null });
      await app.emit("messages-changed");
      await expect.poll(() => banner(page).getAttribute("data-message-banner").catch(() => null)).toBe(`b${index}`);
      const action = banner(page).locator("[data-action]");
      expect(await action.count()).toBe(label === null ? 0 : 1);
      if (label !== null) expect(await action.textContent()).toBe(label);
    }
    app.answer("messages_state", { banner: message("b0", cases[0][0]), modal: null });
    await app.emit("messages-changed");
    await expect.poll(() => banner(page).getAttribute("data-message-banner").catch(() => null)).toBe("b0");
    const reloads = app.callsOf("messages_state").length;
    await banner(page).locator("[data-action]").click();
    expect((await callsOf(app, "messages_act"))[0].args).toEqual({ id: "b0" });
    await callsOf(app, "messages_state", reloads + 1);
  });

  test("modals: Got it without action, Later with one, neither when not dismissible; the veil does nothing", async () => {
    const cases: [Record<string, unknown>, string | null, boolean][] = [
      [{ dismissible: true }, "Got it", true],
      [{ dismissible: true, ctaAction: "url" }, "Later", true],
      [{ dismissible: false, ctaAction: "url" }, null, false],
    ];
    const app = new FakeApp();
    const { page } = await shown(app);
    for (const [index, [more, text, closable]] of cases.entries()) {
      app.answer("messages_state", { banner: null, modal: message(`m${index}`, more) });
      await app.emit("messages-changed");
      await expect.poll(() => modal(page).getAttribute("data-message-modal").catch(() => null)).toBe(`m${index}`);
      expect(await modal(page).getByRole("button", { name: "Close" }).count()).toBe(closable ? 1 : 0);
      const dismissText = modal(page).locator("[data-dismiss-text]");
      expect(await dismissText.count()).toBe(text ? 1 : 0);
      if (text) expect(await dismissText.textContent()).toBe(text);
    }
    await page.mouse.click(10, 700);
    expect(await modal(page).count()).toBe(1);
    app.answer("messages_state", { banner: null, modal: message("m0") });
    await app.emit("messages-changed");
    await expect.poll(() => modal(page).getAttribute("data-message-modal").catch(() => null)).toBe("m0");
    app.answer("messages_state", { banner: null, modal: null });
    await modal(page).locator("[data-dismiss-text]").click();
    expect((await callsOf(app, "messages_dismiss"))[0].args).toEqual({ id: "m0" });
    await expect.poll(() => modal(page).count()).toBe(0);
  });

  test("banner and modal are both reported, only while focused; false asks again at the next focus", async () => {
    const app = new FakeApp().answer("messages_mark_shown", (args: Record<string, unknown>) => args.id !== "m1" || app.callsOf("messages_mark_shown").length > 2);
    const state = app.hold("messages_state");
    const { page } = await shown(app);
    await setFocus(page, false);
    state[0].resolve({ banner: message("b1"), modal: message("m1", { kind: "maintenance" }) });
    await expect.poll(() => modal(page).count()).toBe(1);
    await page.waitForTimeout(300);
    expect(app.callsOf("messages_mark_shown")).toHaveLength(0);
    app.answer("messages_state", { banner: message("b1"), modal: message("m1", { kind: "maintenance" }) });
    await setFocus(page, true);
    await callsOf(app, "messages_mark_shown", 2);
    expect(app.callsOf("messages_mark_shown").map((call) => call.args.id).sort()).toEqual(["b1", "m1"]);
    // m1 was answered false: a later focus asks for it, and only for it, again. Until the page
    // has the false answer the call still counts as running, so focus again until it asks.
    await expect
      .poll(async () => {
        await setFocus(page, false);
        await setFocus(page, true);
        return app.callsOf("messages_mark_shown").length;
      }, { timeout: 20_000 })
      .toBeGreaterThanOrEqual(3);
    await setFocus(page, false);
    await setFocus(page, true);
    await page.waitForTimeout(300);
    expect(app.callsOf("messages_mark_shown").map((call) => call.args.id)).toEqual(expect.arrayContaining(["b1", "m1", "m1"]));
    expect(app.callsOf("messages_mark_shown")).toHaveLength(3);
  });

  test("service text is plain text, bodies keep their line breaks; shown before sign-in too", async () => {
    const app = new FakeApp().answer("messages_state", { banner: message("b1", { title: "<b>Bold</b> <img src=x onerror=alert(1)>" }), modal: null });
    const { page } = await shown(app);
    await expect.poll(() => banner(page).count()).toBe(1);
    expect(await banner(page).locator("p").first().textContent()).toBe("<b>Bold</b> <img src=x onerror=alert(1)>");
    expect(await banner(page).locator("b, img").count()).toBe(0);
    expect(await banner(page).locator("p.whitespace-pre-line").evaluate((p) => getComputedStyle(p).whiteSpace)).toBe("pre-line");
    expect(await page.locator("[data-account=signed-out]").count()).toBe(1);
  });

  test("reloads every 60 s and on messages-changed", async () => {
    const app = new FakeApp();
    const { page } = await shown(app, { clock: true });
    await stopClock(page);
    const before = { state: app.callsOf("messages_state").length, bell: app.callsOf("messages_bell").length };
    await page.clock.runFor(58_000);
    expect(app.callsOf("messages_state")).toHaveLength(before.state);
    await page.clock.runFor(2_500);
    await callsOf(app, "messages_state", before.state + 1);
    await callsOf(app, "messages_bell", before.bell + 1);
    await app.emit("messages-changed");
    await callsOf(app, "messages_state", before.state + 2);
    await callsOf(app, "messages_bell", before.bell + 2);
  });
});

describe("bell", () => {
  const bellButton = (page: Page) => page.getByRole("button", { name: "Messages" });
  const panel = (page: Page) => page.locator("[data-bell-panel]");

  test("unread 0 opens without marking; the empty bell says so; Escape and a press outside close it", async () => {
    const app = new FakeApp();
    const { page } = await shown(app);
    await bellButton(page).click();
    await expect.poll(() => panel(page).textContent()).toBe("MessagesNo messages right now");
    await page.keyboard.press("Escape");
    await expect.poll(() => panel(page).count()).toBe(0);
    await bellButton(page).click();
    await page.mouse.click(450, 400);
    await expect.poll(() => panel(page).count()).toBe(0);
    expect(app.callsOf("messages_open_bell")).toHaveLength(0);
  });

  test("unread 3 shows the dot, opening marks once and shows the answer; a null date shows none", async () => {
    const items = [
      item("n1", Date.parse("2026-03-05T10:00:00Z"), { ctaAction: "url" }),
      item("n2", null, { kind: "promo" }),
      item("n3", Date.parse("2026-01-11T10:00:00Z"), { kind: "update", ctaAction: "update" }),
    ];
    const app = new FakeApp()
      .answer("messages_bell", { items, unread: 3 })
      .answer("messages_open_bell", { items: items.map((entry) => ({ ...entry, seen: true })), unread: 0 });
    const { page } = await shown(app, { signedIn: true });
    await expect.poll(() => page.locator("[data-unread-dot]").count()).toBe(1);
    await bellButton(page).click();
    await callsOf(app, "messages_open_bell");
    await expect.poll(() => page.locator("[data-unread-dot]").count()).toBe(0);
    expect(await panel(page).locator("[data-date]").allTextContents()).toEqual(["Mar 5", "", "Jan 11"]);
    await screenshot(page, "messages-bell-open");
    await page.waitForTimeout(300);
    expect(app.callsOf("messages_open_bell")).toHaveLength(1);
    await panel(page).locator("[data-bell-item=n1] [data-action]").click();
    await expect.poll(() => panel(page).count()).toBe(0);
    expect((await callsOf(app, "messages_act"))[0].args).toEqual({ id: "n1" });
  });
});

describe("profile", () => {
  async function profilePage(app: FakeApp, profile: unknown, clock = false) {
    app.answer("account_profile", profile);
    const { page } = await openPage({ app, storage: kept, clock });
    await page.locator("nav").getByRole("button", { name: "Profile" }).click();
    await expect.poll(() => page.locator("[data-screen=profile]").count()).toBe(1);
    return page;
  }

  test("identity lines and avatar", async () => {
    const app = new FakeApp();
    const page = await profilePage(app, { userId: "u-77", email: "ada@example.com", fullName: "  ada Lovelace " });
    expect(await page.locator("[data-avatar]").textContent()).toBe("A");
    expect(await page.locator("[data-main-line]").textContent()).toBe("ada Lovelace");
    expect(await page.locator("[data-second-line]").textContent()).toBe("ada@example.com");
    expect(await page.locator("[data-user-id]").textContent()).toBe("u-77");
    await screenshot(page, "profile");
    await app.emit("account-changed", { userId: "u-77", email: "bob@example.com", fullName: " " });
    await expect.poll(() => page.locator("[data-main-line]").textContent()).toBe("bob@example.com");
    expect(await page.locator("[data-second-line]").count()).toBe(0);
    expect(await page.locator("[data-avatar]").textContent()).toBe("B");
  });

  test("two copy clicks 1 s apart: the check goes 1.5 s after the first", async () => {
    const app = new FakeApp();
    const page = await profilePage(app, user, true);
    await stopClock(page, 1_000);
    const copy = page.getByRole("button", { name: "Copy" });
    // Under load a click can land while the screen is still settling and be lost; clicking
    // again at the same paused instant is the same first click.
    await expect
      .poll(
        async () => {
          await copy.click({ timeout: 2_000 }).catch(() => {});
          return copy.getAttribute("data-copied");
        },
        { timeout: 20_000 },
      )
      .toBe("true");
    await page.clock.runFor(1_000);
    await copy.click();
    await page.clock.runFor(400);
    expect(await copy.getAttribute("data-copied")).toBe("true");
    await page.clock.runFor(200);
    await expect.poll(() => copy.getAttribute("data-copied")).toBe("false");
    await page.clock.runFor(1_000);
    expect(await copy.getAttribute("data-copied")).toBe("false");
  });

  test("a second sign-out click while one runs does nothing", async () => {
    const app = new FakeApp();
    const signOuts = app.hold("sign_out");
    const page = await profilePage(app, user);
    const signOut = page.locator("[data-screen=profile]").getByRole("button", { name: "Sign Out" });
    // A click lost while the screen settles is tried again; one that was taken disables the
    // button, so a retry never makes a second call.
    await expect
      .poll(
        async () => {
          if (app.callsOf("sign_out").length === 0) await signOut.click({ timeout: 1_000 }).catch(() => {});
          return app.callsOf("sign_out").length;
        },
        { timeout: 20_000 },
      )
      .toBeGreaterThan(0);
    expect(await signOut.isDisabled()).toBe(true);
    await signOut.click({ force: true });
    signOuts[0].reject("the extension did not answer");
    await expect.poll(() => signOut.isDisabled()).toBe(false);
    expect(app.callsOf("sign_out")).toHaveLength(1);
  });
});

test("a banner lies between the header and the home screen and covers none of the connect button", async () => {
  const app = homeApp().answer("messages_state", { banner: message("b1", { kind: "update", title: "Quorvel 2.1 is ready to install" }), modal: null });
  const { page } = await openPage({ app, storage: kept });
  await homeShown(page, app);
  await expect.poll(() => banner(page).count()).toBe(1);
  const header = (await page.locator("header").boundingBox())!;
  const shownBanner = (await banner(page).boundingBox())!;
  const ring = (await page.locator("[data-connect-button]").boundingBox())!;
  expect(shownBanner.y).toBeGreaterThanOrEqual(header.y + header.height);
  expect(ring.y).toBeGreaterThanOrEqual(shownBanner.y + shownBanner.height);
});

test("screenshots of a banner and a modal", async () => {
  const app = new FakeApp().answer("messages_state", {
    banner: message("b1", { kind: "update", title: "Quorvel 2.1 is ready", body: "Faster connections and a new protocol menu.", ctaAction: "update" }),
    modal: null,
  });
  const { page } = await shown(app, { signedIn: true });
  await expect.poll(() => banner(page).count()).toBe(1);
  await screenshot(page, "messages-banner");
  app.answer("messages_state", {
    banner: null,
    modal: message("m1", { kind: "maintenance", title: "Planned maintenance", body: "Servers in Paris restart on Sunday.\nExpect a short reconnect.", ctaAction: "url", ctaLabel: "Details" }),
  });
  await app.emit("messages-changed");
  await expect.poll(() => modal(page).count()).toBe(1);
  await screenshot(page, "messages-modal");
});
