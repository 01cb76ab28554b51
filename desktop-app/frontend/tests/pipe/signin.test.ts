import { afterEach, expect, test } from "vitest";
import { callsOf, openPage, useChromium } from "../host/chromium";
import { FakeApp } from "../host/fakeApp";
import { UiHost } from "../host/uiHost";

// The e-mail sign-up path through the real shell's permission table: every command is admitted,
// `auth_sign_up` with `password` null included.

useChromium();

let host: UiHost | undefined;
afterEach(async () => {
  expect(await host?.quit()).toBe(0);
  host = undefined;
});

test("e-mail, code, name and sign-up reach the app through the shell", async () => {
  const email = "new@example.com";
  const app = new FakeApp()
    .answer("auth_email_start", { flowId: "f1", resendAfterSeconds: 30, email })
    .answer("auth_email_verify", { step: "needs_profile", ticket: "t-1", email })
    .answer("auth_sign_up", { step: "signed_in", profile: { userId: "u-9", email, fullName: "New Person" } });
  host = new UiHost(["--pipe"], { app });
  const { page } = await openPage({ host });
  await expect.poll(() => page.locator("[data-stage=welcome]").count()).toBe(1);
  await page.fill("#signin-email", email);
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await page.locator("#signin-code").fill("424242");
  await page.locator("#name-input").fill("New Person");
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await callsOf(app, "auth_sign_up");
  await app.emit("account-changed", { userId: "u-9", email, fullName: "New Person" });
  await expect.poll(() => page.locator("nav").count()).toBe(1);

  const sent = app.calls.filter((call) => call.command.startsWith("auth_")).map((call) => [call.command, call.args, call.window]);
  expect(sent).toEqual([
    ["auth_email_start", { email, language: "en" }, "main"],
    ["auth_email_verify", { flowId: "f1", code: "424242" }, "main"],
    ["auth_sign_up", { ticket: "t-1", fullName: "New Person", password: null, termsAccepted: true }, "main"],
  ]);
});
