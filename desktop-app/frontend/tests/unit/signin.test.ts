import { describe, expect, test } from "vitest";
import { avatarLetter, displayName } from "../../src/profile/identity";
import { createStore } from "../../src/shared/i18n/store";
import { errorSentence } from "../../src/signin/errorSentence";
import { codeInput, isEmailValid, lastUsedDate, nameAccepted, resendSeconds, stageForStep } from "../../src/signin/stages";
import type { AuthStep } from "../../src/shared/bridge/types";

const generic = "Something went wrong. Check your connection and try again.";
const server = "Something went wrong on our side. Please try again in a moment.";
const policy = "This email address can't be used to create an account. Please use another one.";
const refusal = (code: string, more: Record<string, unknown> = {}) => ({ status: 400, code, message: "", ...more });

describe("error sentences", () => {
  const english = createStore("en");
  test.each([
    ["a plain text", "network is unreachable", generic],
    ["null", null, generic],
    ["an object without code", { message: "x" }, generic],
    ["RATE_LIMITED without seconds", refusal("RATE_LIMITED"), "Too many attempts. Please try again in 1 min."],
    ["RATE_LIMITED after 61 s", refusal("RATE_LIMITED", { retryAfterSeconds: 61 }), "Too many attempts. Please try again in 2 min."],
    ["RATE_LIMITED after 1 s", refusal("RATE_LIMITED", { retryAfterSeconds: 1 }), "Too many attempts. Please try again in 1 min."],
    ["RATE_LIMITED after 120 s", refusal("RATE_LIMITED", { retryAfterSeconds: 120 }), "Too many attempts. Please try again in 2 min."],
    ["an unknown code at 503", refusal("NEW_THING", { status: 503, message: "Service Unavailable" }), server],
    ["a known code at 503", refusal("CODE_INVALID", { status: 503 }), "That code isn't right. Please check it and try again."],
    ["an unknown EMAIL_ code at 400", refusal("EMAIL_DISPOSABLE", { message: "Disposable." }), policy],
    ["an unknown GOOGLE_ code", refusal("GOOGLE_WHATEVER", { message: "x" }), "Google sign-in didn't work. Please try again, or continue with your email."],
    ["GOOGLE_NO_ACCOUNT", refusal("GOOGLE_NO_ACCOUNT"), "Google sign-in didn't work. Please try again, or continue with your email."],
    ["an unknown code with a message", refusal("ODD", { message: "The moon is full." }), "The moon is full."],
    ["an unknown code with HTTP 400", refusal("ODD", { message: "HTTP 400" }), generic],
    ["an unknown code with no message", refusal("ODD"), generic],
    ["WEAK_PASSWORD, breached", refusal("WEAK_PASSWORD", { reason: "breached" }), "This password has appeared in a data breach. Please choose a different one."],
    ["WEAK_PASSWORD, unknown reason", refusal("WEAK_PASSWORD", { reason: "too_short" }), "Please choose a stronger password."],
    ["CODE_INVALID with attempts left", refusal("CODE_INVALID", { attemptsLeft: 2 }), "That code isn't right. Please check it and try again."],
    ["an app-made refusal", { status: 0, code: "APPLE_TOKEN_INVALID", message: "Apple sign-in didn't work. Please try again." }, "Apple sign-in didn't work. Please try again, or continue with your email."],
    ["a keyring that stayed locked", { status: 0, code: "KEYRING_LOCKED", message: "Keychain: the Keychain answered -6" }, "Quorvel could not save your sign-in: the keyring was not unlocked."],
    ["any other keyring failure", { status: 0, code: "KEYRING_FAILED", message: "Keychain: the Keychain answered -5" }, "Quorvel could not save your sign-in in the keyring."],
  ])("%s", (_, failure, want) => {
    expect(errorSentence(failure, english)).toBe(want);
  });

  test.each([
    ["fr", "Trop de tentatives. Réessayez dans 2 min.", "Un problème est survenu de notre côté. Veuillez réessayer dans un instant.", "Cette adresse e-mail ne peut pas servir à créer un compte. Veuillez en utiliser une autre.", "Veuillez choisir un mot de passe plus robuste.", "Un problème est survenu. Vérifiez votre connexion et réessayez."],
    ["de", "Zu viele Versuche. Bitte versuche es in 2 Min. erneut.", "Bei uns ist etwas schiefgelaufen. Bitte versuche es gleich noch einmal.", "Mit dieser E-Mail-Adresse kann kein Konto erstellt werden. Bitte verwende eine andere.", "Bitte wähle ein stärkeres Passwort.", "Etwas ist schiefgelaufen. Prüfe deine Verbindung und versuche es erneut."],
    ["ja", "試行回数が多すぎます。2 分後にもう一度お試しください。", "こちら側で問題が発生しました。しばらくしてからもう一度お試しください。", "このメールアドレスではアカウントを作成できません。別のアドレスを使用してください。", "より強力なパスワードを選んでください。", "問題が発生しました。接続を確認してもう一度お試しください。"],
  ])("the same rules in %s", (language, rate, serverSide, emailPolicy, weak, plain) => {
    const store = createStore(language);
    expect(
      [
        refusal("RATE_LIMITED", { retryAfterSeconds: 61 }),
        refusal("NEW_THING", { status: 503 }),
        refusal("EMAIL_DISPOSABLE", { message: "Disposable." }),
        refusal("WEAK_PASSWORD", { reason: "too_short" }),
        "network is unreachable",
      ].map((failure) => errorSentence(failure, store)),
    ).toEqual([rate, serverSide, emailPolicy, weak, plain]);
    // A service message is shown as it came, in any language.
    expect(errorSentence(refusal("ODD", { message: "Try later." }), store)).toBe("Try later.");
  });

  test("a code only the English table has still counts as known", () => {
    const store = createStore("fr", { en: { auth: { errors: { ONLY_EN: "English only." } } }, fr: { auth: {} } });
    expect(errorSentence(refusal("ONLY_EN", { message: "from the service" }), store)).toBe("English only.");
  });
});

describe("input rules", () => {
  test.each([
    ["a@b.co", true],
    ["  ada@example.com  ", true],
    ["ada@mail.example.org", true],
    ["ada@example", false],
    ["ada @example.com", false],
    ["ada@@example.com", false],
    ["@example.com", false],
    ["ada@.com", false],
    ["ada@example.", false],
    ["", false],
  ])("e-mail %j valid: %s", (typed, valid) => {
    expect(isEmailValid(typed)).toBe(valid);
  });

  test.each([
    ["12 34 56", "123456"],
    ["12-34-56", "123456"],
    ["12345678", "123456"],
    ["a1b2", "12"],
    ["", ""],
  ])("code %j becomes %j", (typed, shown) => {
    expect(codeInput(typed)).toBe(shown);
  });

  test.each([
    [30_000, 0, 30],
    [30_000, 1, 30],
    [30_000, 999, 30],
    [30_000, 1_000, 29],
    [30_000, 29_001, 1],
    [30_000, 30_000, 0],
    [30_000, 45_000, 0],
  ])("resend at %i, now %i: %i s", (at, now, seconds) => {
    expect(resendSeconds(at, now)).toBe(seconds);
  });

  test.each([
    ["A ", false],
    ["  Al  ", true],
    ["", false],
  ])("name %j accepted: %s", (name, accepted) => {
    expect(nameAccepted(name)).toBe(accepted);
  });

  test.each([
    ["2026-03-05T10:00:00Z", "en", "Mar 5, 2026"],
    ["2026-03-05T10:00:00Z", "de", "5. März 2026"],
    ["2026-03-05T10:00:00Z", "ja", "2026年3月5日"],
    ["last tuesday", "en", null],
    [undefined, "en", null],
  ])("last seen %j in %s", (lastSeen, language, shown) => {
    expect(lastUsedDate(lastSeen, language)).toBe(shown);
  });
});

describe("step table", () => {
  const devices = [{ id: "d1", name: "Mac" }];
  test.each<[string, unknown, unknown]>([
    ["signed_in", { step: "signed_in", profile: { userId: "u", email: "a@b.co" } }, null],
    ["needs_profile", { step: "needs_profile", ticket: "t", email: "a@b.co" }, { stage: "name", ticket: "t", email: "a@b.co", provider: "email", suggestedName: null }],
    ["needs_terms apple", { step: "needs_terms", ticket: "t", email: "a@b.co", provider: "apple", suggestedName: "Ada" }, { stage: "name", ticket: "t", email: "a@b.co", provider: "apple", suggestedName: "Ada" }],
    ["needs_terms other", { step: "needs_terms", ticket: "t", email: "a@b.co", provider: "github" }, { stage: "name", ticket: "t", email: "a@b.co", provider: "google", suggestedName: null }],
    ["device_limit", { step: "device_limit", ticket: "t", maxDevices: 5, nonReusableSlots: 0, devices }, { stage: "devices", ticket: "t", maxDevices: 5, nonReusableSlots: 0, devices }],
    ["cancelled", { step: "cancelled" }, { stage: "welcome" }],
    ["unknown", { step: "qr_pending" }, null],
    ["null", null, null],
  ])("%s", (_, step, stage) => {
    expect(stageForStep(step as AuthStep)).toEqual(stage);
  });
});

describe("profile identity", () => {
  test.each([
    [undefined, "ada@example.com", null, "A"],
    ["", "ada@example.com", null, "A"],
    ["   ", " bob@example.com", null, "B"],
    ["ada Lovelace", "x@example.com", "ada Lovelace", "A"],
    ["  Émile  ", "x@example.com", "Émile", "É"],
    [undefined, "", null, "?"],
  ])("name %j, e-mail %j", (fullName, email, name, letter) => {
    expect(displayName(fullName)).toBe(name);
    expect(avatarLetter(fullName, email)).toBe(letter);
  });
});
