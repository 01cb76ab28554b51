import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { callsOf, openPage, screenshot, stopClock, useChromium } from "../host/chromium";
import { FakeApp } from "../host/fakeApp";
import { user } from "../host/records";

// The sign-in view against the fake app: every stage, its commands, answers, events and failures.

useChromium();

const kept = { "apple.kept1x": "1" };
const address = "ada@example.com";
const flow = (flowId: string, resendAfterSeconds = 30) => ({ flowId, resendAfterSeconds, email: address });
const refusal = (code: string, message = "", more: Record<string, unknown> = {}) => ({ status: 400, code, message, ...more });
const generic = "Something went wrong. Check your connection and try again.";
const expiredClick = "This code has expired. Click “Send a new code”.";

const stage = (page: Page) => page.locator("[data-stage]").getAttribute("data-stage").catch(() => null);
const alertText = (page: Page) => page.getByRole("alert").textContent().catch(() => null);
const button = (page: Page, name: string | RegExp) => page.getByRole("button", { name, exact: typeof name === "string" });

async function signedOut(app: FakeApp = new FakeApp(), options: { clock?: boolean; storage?: Record<string, string>; reducedMotion?: "reduce" } = {}) {
  const opened = await openPage({ app, storage: { ...kept, ...options.storage }, clock: options.clock, reducedMotion: options.reducedMotion });
  await expect.poll(() => app.subscribed("auth-step") && app.subscribed("auth-error")).toBe(true);
  await expect.poll(() => stage(opened.page)).toBe("welcome");
  return opened;
}

async function toCode(page: Page, app: FakeApp) {
  await page.fill("#signin-email", `  ${address} `);
  await button(page, "Continue").click();
  await expect.poll(() => stage(page)).toBe("code");
  expect(app.callsOf("auth_email_start").at(-1)?.args).toEqual({ email: address, language: "en" });
}

const codeField = (page: Page) => page.locator("#signin-code");

describe("e-mail", () => {
  test("address, code typed with spaces and hyphens, verify, name, sign-up with no password, then the dashboard", async () => {
    const app = new FakeApp()
      .answer("auth_email_start", flow("f1"))
      .answer("auth_email_verify", { step: "needs_profile", ticket: "t-1", email: address })
      .answer("auth_sign_up", { step: "signed_in", profile: user });
    const { page } = await signedOut(app);
    const submit = button(page, "Continue");
    for (const typed of ["ada@example", "ada @example.com", ""]) {
      await page.fill("#signin-email", typed);
      expect(await submit.isDisabled()).toBe(true);
      await page.press("#signin-email", "Enter");
    }
    expect(app.callsOf("auth_email_start")).toHaveLength(0);
    await toCode(page, app);
    expect(await page.locator("h1").textContent()).toBe("Check your email");
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("signin-code");
    await codeField(page).pressSequentially("12 34-56");
    await expect.poll(() => stage(page)).toBe("name");
    expect(app.callsOf("auth_email_verify").map((call) => call.args)).toEqual([{ flowId: "f1", code: "123456" }]);
    expect(await page.inputValue("#name-input")).toBe("");
    expect(await page.getByText(`Signed in as ${address}`).count()).toBe(1);
    await page.fill("#name-input", "A ");
    expect(await submit.isDisabled()).toBe(true);
    await page.press("#name-input", "Enter");
    await page.fill("#name-input", "Ada L");
    await submit.click();
    await callsOf(app, "auth_sign_up");
    expect(app.callsOf("auth_sign_up").map((call) => call.args)).toEqual([{ ticket: "t-1", fullName: "Ada L", password: null, termsAccepted: true }]);
    // Signed in: the view stays until the shell hears account-changed.
    expect(await stage(page)).toBe("name");
    await app.emit("account-changed", user);
    await expect.poll(() => page.locator("nav").count()).toBe(1);
  });

  test("eight pasted digits keep six and verify once; a wrong code empties the field", async () => {
    const app = new FakeApp().answer("auth_email_start", flow("f1")).fail("auth_email_verify", refusal("CODE_INVALID", "Invalid code", { attemptsLeft: 2 }));
    const { page } = await signedOut(app);
    await toCode(page, app);
    await codeField(page).fill("12345678");
    await expect.poll(() => alertText(page)).toBe("That code isn't right. Please check it and try again.");
    expect(await codeField(page).inputValue()).toBe("");
    expect(app.callsOf("auth_email_verify").map((call) => call.args.code)).toEqual(["123456"]);
  });

  test("an expired code empties the field and points at resend, which restarts the expired flow", async () => {
    const app = new FakeApp()
      .answer("auth_email_start", () => flow(app.callsOf("auth_email_start").length === 1 ? "f1" : "f2", 0))
      .fail("auth_email_verify", refusal("CODE_EXPIRED"))
      .fail("auth_email_resend", refusal("CODE_EXPIRED", "Flow expired"));
    const { page } = await signedOut(app);
    await toCode(page, app);
    await codeField(page).fill("654321");
    await expect.poll(() => alertText(page)).toBe(expiredClick);
    expect(await codeField(page).inputValue()).toBe("");
    await button(page, "Send a new code").click();
    await expect.poll(() => page.getByRole("status").textContent().catch(() => null)).toBe(`We sent a new code to ${address}.`);
    expect(app.callsOf("auth_email_resend").map((call) => call.args)).toEqual([{ flowId: "f1", language: "en" }]);
    expect(app.callsOf("auth_email_start")).toHaveLength(2);
    expect(await page.getByRole("alert").count()).toBe(0);
    app.answer("auth_email_verify", { step: "cancelled" });
    await codeField(page).fill("111111");
    await expect.poll(() => stage(page)).toBe("welcome");
    expect(app.callsOf("auth_email_verify").at(-1)?.args).toEqual({ flowId: "f2", code: "111111" });
  });

  test("a keyring that stayed locked says so; the used code's resend starts a new flow at once, and its code signs in", async () => {
    const app = new FakeApp()
      .answer("auth_email_start", () => flow(app.callsOf("auth_email_start").length === 1 ? "f1" : "f2"))
      .fail("auth_email_verify", { status: 0, code: "KEYRING_LOCKED", message: "Keychain: the Keychain answered -6" });
    const { page } = await signedOut(app);
    await toCode(page, app);
    await codeField(page).fill("654321");
    await expect.poll(() => alertText(page)).toBe("Quorvel could not save your sign-in: the keyring was not unlocked.");
    expect(await codeField(page).inputValue()).toBe("");
    // The service took the code: no resend of its flow, and no wait for the flow's 30 s.
    const resend = button(page, "Send a new code");
    expect(await resend.isDisabled()).toBe(false);
    await resend.click();
    await expect.poll(() => page.getByRole("status").textContent().catch(() => null)).toBe(`We sent a new code to ${address}.`);
    expect(app.callsOf("auth_email_resend")).toHaveLength(0);
    expect(app.callsOf("auth_email_start")).toHaveLength(2);
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("signin-code");
    app.answer("auth_email_verify", { step: "signed_in", profile: user });
    await page.keyboard.type("111111");
    await callsOf(app, "auth_email_verify", 2);
    expect(app.callsOf("auth_email_verify").at(-1)?.args).toEqual({ flowId: "f2", code: "111111" });
    await app.emit("account-changed", user);
    await expect.poll(() => page.locator("nav").count()).toBe(1);
  });

  test("the resend countdown runs from 30 under the clock; a resend on a live flow says so", async () => {
    const app = new FakeApp().answer("auth_email_start", flow("f1", 30)).answer("auth_email_resend", flow("f1", 30));
    const { page } = await signedOut(app, { clock: true });
    await stopClock(page);
    await toCode(page, app);
    const resend = page.locator("button", { hasText: "Send a new code" });
    expect(await resend.textContent()).toBe("Send a new code in 30 s");
    expect(await resend.isDisabled()).toBe(true);
    await page.clock.runFor(1_000);
    await expect.poll(() => resend.textContent()).toBe("Send a new code in 29 s");
    await page.clock.runFor(29_000);
    await expect.poll(() => resend.textContent()).toBe("Send a new code");
    expect(await resend.isDisabled()).toBe(false);
    await resend.click();
    await expect.poll(() => page.getByRole("status").textContent().catch(() => null)).toBe("We sent you a new code.");
    await expect.poll(() => resend.textContent()).toBe("Send a new code in 30 s");
    expect(app.callsOf("auth_email_start")).toHaveLength(1);
  });

  test("password: a wrong one empties its field; forgot sends a code for the same address", async () => {
    const app = new FakeApp().answer("auth_email_start", flow("f1")).fail("auth_password", refusal("INVALID_CREDENTIALS", "Invalid"));
    const { page } = await signedOut(app);
    await toCode(page, app);
    await button(page, "Use my password instead").click();
    await expect.poll(() => stage(page)).toBe("password");
    const field = page.locator("#signin-password");
    expect(await field.getAttribute("type")).toBe("password");
    await button(page, "Show password").click();
    expect(await field.getAttribute("type")).toBe("text");
    expect(await button(page, "Sign in").isDisabled()).toBe(true);
    await field.fill("hunter2");
    await button(page, "Sign in").click();
    await expect.poll(() => alertText(page)).toBe("Wrong email or password.");
    expect(await field.inputValue()).toBe("");
    expect(app.callsOf("auth_password").map((call) => call.args)).toEqual([{ email: address, password: "hunter2" }]);
    await button(page, "Forgot it? Email me a code instead").click();
    await expect.poll(() => stage(page)).toBe("code");
    expect(app.callsOf("auth_email_start")).toHaveLength(2);
  });
});

describe("steps and events", () => {
  test("a name from needs_terms with the suggested name completes through the social command", async () => {
    const app = new FakeApp().answer("auth_apple", "native").answer("auth_google_complete", { step: "cancelled" });
    const { page } = await signedOut(app);
    await button(page, "Continue with Apple").click();
    await callsOf(app, "auth_apple");
    expect(app.callsOf("auth_apple")[0].args).toEqual({ language: "en" });
    await app.emit("auth-step", { step: "needs_terms", ticket: "t-9", email: address, provider: "apple", suggestedName: "Ada Lovelace" });
    await expect.poll(() => stage(page)).toBe("name");
    expect(await page.inputValue("#name-input")).toBe("Ada Lovelace");
    await button(page, "Continue").click();
    await expect.poll(() => stage(page)).toBe("welcome");
    expect(app.callsOf("auth_google_complete").map((call) => call.args)).toEqual([{ ticket: "t-9", fullName: "Ada Lovelace", termsAccepted: true }]);
    expect(app.callsOf("auth_sign_up")).toHaveLength(0);
  });

  const devices = [
    { id: "d1", name: "Work Mac", osInfo: "macOS 15.2", lastSeen: "2026-03-05T10:00:00Z" },
    { id: "d2", osInfo: "Windows 11" },
    { id: "d3", name: "Phone", osInfo: "iOS 18", lastSeen: "not a date" },
  ];
  const limit = (nonReusableSlots: number, list: unknown[]) => ({ step: "device_limit", ticket: "t-d", maxDevices: 3, nonReusableSlots, devices: list });
  const manage = "Manage your devices on quorvel.com";

  test("devices: permanent slots, three devices, none", async () => {
    const cases: [unknown, string, string[], boolean][] = [
      [limit(2, devices), "Your lifetime plan's device slots are permanent, so removing a device does not free one. Please contact support.", [], true],
      [
        limit(0, devices),
        "Your plan allows 3 devices. Remove one to use Quorvel on this computer.",
        ["Work Mac\nmacOS 15.2 · Last used Mar 5, 2026", "Unknown device\nWindows 11", "Phone\niOS 18"],
        false,
      ],
      [limit(0, []), "Your plan allows 3 devices. Remove one to use Quorvel on this computer.", [], true],
    ];
    const app = new FakeApp();
    const { page } = await signedOut(app);
    for (const [step, body, rows, link] of cases) {
      await app.emit("auth-step", step);
      await expect.poll(() => page.locator("h1 + p").textContent()).toBe(body);
      const shown = () => page.locator("[data-device]").evaluateAll((items) => items.map((item) => [...item.querySelectorAll("p")].map((p) => p.textContent).join("\n")));
      await expect.poll(shown).toEqual(rows);
      expect(await button(page, manage).count()).toBe(link ? 1 : 0);
    }
    await button(page, manage).click();
    expect((await callsOf(app, "open_website_page"))[0].args).toEqual({ page: "dashboard", language: "en" });
  });

  test("removing a device waits with every Remove off, redraws on a new limit, and an auth-error returns to the first screen", async () => {
    const app = new FakeApp();
    const removals = app.hold("auth_remove_device");
    const { page } = await signedOut(app);
    await app.emit("auth-step", limit(0, devices));
    await expect.poll(() => stage(page)).toBe("devices");
    await page.locator("[data-device=d2] button").click();
    await expect.poll(() => page.locator("[data-device=d2] button").textContent()).toBe("…");
    expect(await page.locator("[data-device] button:disabled").count()).toBe(3);
    expect((await callsOf(app, "auth_remove_device"))[0].args).toEqual({ ticket: "t-d", deviceId: "d2" });
    removals[0].resolve(limit(0, [devices[0]]));
    await expect.poll(() => page.locator("[data-device]").count()).toBe(1);
    expect(await page.locator("[data-device=d1] button").textContent()).toBe("Remove");
    await app.emit("auth-error", refusal("TICKET_EXPIRED", "Ticket expired"));
    await expect.poll(() => stage(page)).toBe("welcome");
    expect(await alertText(page)).toBe("This took too long. Please start again.");
  });

  test("Google: wait, Cancel, a late cancelled step stays on the first screen; a late failure shows there", async () => {
    const app = new FakeApp();
    const answers = app.hold("auth_google");
    const { page } = await signedOut(app);
    await button(page, "Continue with Google").click();
    await expect.poll(() => stage(page)).toBe("browser");
    expect(await page.getByRole("status").textContent()).toContain("Continue in your browser to sign in with Google.");
    expect(await button(page, "Back").count()).toBe(0);
    await button(page, "Cancel").click();
    await expect.poll(() => stage(page)).toBe("welcome");
    await callsOf(app, "auth_google_cancel");
    answers[0].resolve({ step: "cancelled" });
    await button(page, "Continue with Google").click();
    await expect.poll(() => stage(page)).toBe("browser");
    await button(page, "Cancel").click();
    answers[1].reject(refusal("GOOGLE_UNAVAILABLE", "Google sign-in is not available right now."));
    await expect.poll(() => alertText(page)).toBe("Google sign-in isn't available right now. Please continue with your email.");
    expect(await stage(page)).toBe("welcome");
  });

  test("Apple: browser shows the wait; of two presses only the latest answer counts", async () => {
    const app = new FakeApp();
    const answers = app.hold("auth_apple");
    const { page } = await signedOut(app);
    const apple = button(page, "Continue with Apple");
    // Two presses before the screen redraws.
    await apple.evaluate((element) => {
      (element as HTMLButtonElement).click();
      (element as HTMLButtonElement).click();
    });
    await callsOf(app, "auth_apple", 2);
    await expect.poll(() => apple.isDisabled()).toBe(true);
    expect(await page.locator("[data-apple] [data-spinner]").count()).toBe(1);
    answers[1].resolve("native");
    await expect.poll(() => apple.isDisabled()).toBe(false);
    // The earlier attempt's "browser" is dropped: no waiting screen follows.
    answers[0].resolve("browser");
    await page.waitForTimeout(500);
    expect(await stage(page)).toBe("welcome");
    await apple.click();
    await callsOf(app, "auth_apple", 3);
    answers[2].resolve("browser");
    await expect.poll(() => stage(page)).toBe("browser");
    expect(await page.getByRole("status").textContent()).toContain("Continue in your browser to sign in with Apple.");
    await button(page, "Cancel").click();
    await callsOf(app, "auth_google_cancel");
    await apple.click();
    await callsOf(app, "auth_apple", 4);
    answers[3].reject("the nonce request failed");
    await expect.poll(() => alertText(page)).toBe(generic);
  });

  test("the account error shows only on the first screen, behind the screen's own problem and the local error", async () => {
    const app = new FakeApp().answer("account_sign_out_reason", "session_ended");
    const starts = app.hold("auth_email_start");
    const { page } = await signedOut(app);
    const sessionEnded = "Your session has expired. Please sign in again.";
    await expect.poll(() => alertText(page)).toBe(sessionEnded);
    await page.fill("#signin-email", address);
    await button(page, "Continue").click();
    await callsOf(app, "auth_email_start");
    expect(await alertText(page)).toBe(sessionEnded);
    starts[0].reject(refusal("EMAIL_SEND_FAILED", "Mail down"));
    await expect.poll(() => alertText(page)).toBe("We couldn't send the email. Please try again.");
    await button(page, "Continue").click();
    await expect.poll(() => alertText(page)).toBe(sessionEnded);
    await callsOf(app, "auth_email_start", 2);
    starts[1].resolve(flow("f1"));
    await expect.poll(() => stage(page)).toBe("code");
    expect(await page.getByRole("alert").count()).toBe(0);
    await button(page, "Back").click();
    await expect.poll(() => alertText(page)).toBe(sessionEnded);
    expect(await page.inputValue("#signin-email")).toBe(address);
    await app.emit("auth-error", refusal("DEVICE_REVOKED", "Revoked"));
    await expect.poll(() => alertText(page)).toBe("This device was removed from your account. Please sign in again.");
    await app.emit("auth-step", { step: "cancelled" });
    await expect.poll(() => alertText(page)).toBe(sessionEnded);
  });

  test("a refused website link ends with the generic sentence on the first screen", async () => {
    const app = new FakeApp();
    const { page } = await signedOut(app);
    await app.emit("sign-in-error", "this sign-in link was not started from this app");
    await app.emit("auth-error", "this sign-in link was not started from this app");
    await expect.poll(() => alertText(page)).toBe(generic);
  });
});

describe("frame", () => {
  const video = (page: Page) =>
    page.locator("[data-welcome-video]").evaluate((element) => {
      const v = element as HTMLVideoElement;
      return { blob: v.src.startsWith("blob:"), paused: v.paused, muted: v.muted, loop: v.loop, played: v.currentTime > 0 };
    });

  test("the video plays from a blob: URL, muted and looping; under reduced motion it is loaded but not started", async () => {
    const { page } = await signedOut();
    await expect.poll(() => video(page)).toEqual({ blob: true, paused: false, muted: true, loop: true, played: true });
    const { page: still } = await signedOut(new FakeApp(), { reducedMotion: "reduce" });
    await expect.poll(() => video(still).then((shown) => shown.blob)).toBe(true);
    await still.waitForTimeout(300);
    expect(await video(still)).toMatchObject({ paused: true, played: false });
  });
});

describe.each(["en", "fr", "de", "ja"])("screenshots in %s", (language) => {
  test("every stage", async () => {
    const app = new FakeApp().answer("auth_email_start", flow("f1"));
    app.hold("auth_google");
    const { page } = await signedOut(app, { storage: { language } });
    await page.waitForTimeout(500);
    await screenshot(page, `signin-welcome-${language}`);
    await page.fill("#signin-email", address);
    await page.locator("form button[type=submit]").click();
    await expect.poll(() => stage(page)).toBe("code");
    await screenshot(page, `signin-code-${language}`);
    await page.locator("[data-stage=code] > div").last().locator("button").first().click();
    await expect.poll(() => stage(page)).toBe("password");
    await screenshot(page, `signin-password-${language}`);
    await app.emit("auth-step", { step: "needs_terms", ticket: "t", email: address, provider: "google", suggestedName: "Ada Lovelace" });
    await expect.poll(() => stage(page)).toBe("name");
    await screenshot(page, `signin-name-${language}`);
    await app.emit("auth-step", { step: "device_limit", ticket: "t", maxDevices: 3, nonReusableSlots: 0, devices: [
      { id: "d1", name: "Work Mac", osInfo: "macOS 15.2", lastSeen: "2026-03-05T10:00:00Z" },
      { id: "d2", name: "Ada's PC", osInfo: "Windows 11", lastSeen: "2026-01-11T08:00:00Z" },
      { id: "d3", osInfo: "iOS 18" },
    ] });
    await expect.poll(() => stage(page)).toBe("devices");
    await screenshot(page, `signin-devices-${language}`);
    await app.emit("auth-error", refusal("RATE_LIMITED", "", { retryAfterSeconds: 90 }));
    await expect.poll(() => stage(page)).toBe("welcome");
    await page.locator("[data-stage=welcome] > button").first().click();
    await expect.poll(() => stage(page)).toBe("browser");
    await screenshot(page, `signin-browser-${language}`);
  });
});
