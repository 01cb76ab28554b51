import type { Page } from "playwright-core";
import { expect } from "vitest";
import { openPage } from "./chromium";
import type { FakeApp } from "./fakeApp";
import { homeShown, kept, openFromSidebar } from "./home";
import { written } from "./records";

// Settings records and the settings, editor and protection pages opened from the side bar.

type Settings = typeof written.settings.default & Record<string, unknown>;

export const settingsWith = (changes: Record<string, unknown>): Settings => ({ ...written.settings.default, ...changes });
export const splitWith = (changes: Record<string, unknown>) => settingsWith({ split_tunnel: { enabled: true, mode: "exclude", apps: [], groups: [], ...changes } });
export const settingsChanged = (settings: unknown) => ({ type: "settings_changed", settings });

// Opens the page named in the side bar; `ready` is what shows once the page is drawn.
export async function openFromBar(app: FakeApp, name: string, ready: string, storage: Record<string, string> = {}) {
  const opened = await openPage({ app, storage: { ...kept, ...storage } });
  const page = opened.page;
  await homeShown(page, app);
  await openFromSidebar(page, name);
  await expect.poll(() => page.locator(ready).count()).toBe(1);
  return page;
}

// The side bar's name of the settings page in each language.
export const settingsName: Record<string, string> = { en: "Application Settings", fr: "Réglages de l'application", de: "App-Einstellungen", ja: "アプリの設定" };

export const openSettings = (app: FakeApp, storage?: Record<string, string>) => openFromBar(app, settingsName[storage?.language ?? "en"], "[data-settings]", storage);

export async function openEditor(app: FakeApp, storage?: Record<string, string>) {
  const page = await openSettings(app, storage);
  await page.locator("[data-row=split]").click();
  await expect.poll(() => page.locator("[data-split-editor]").count()).toBe(1);
  return page;
}

export const switchOf = (page: Page, label: string) => page.getByRole("switch", { name: label, exact: true });
export const switchState = async (page: Page, label: string) => {
  const control = switchOf(page, label);
  return [await control.getAttribute("aria-checked"), await control.isDisabled()];
};
// The calls of the commands that change something, as [command, arguments].
export const changes = (app: FakeApp, commands: string[]) => app.calls.filter((call) => commands.includes(call.command)).map((call) => [call.command, call.args]);
