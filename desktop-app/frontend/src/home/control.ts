// What the home screen derives from the VPN service model: button mode, colour and state, the
// banner list and the texts of failures and notices.

import { errorText, problemOf } from "../shared/bridge/readers";
import type { Notice, SetupStatus, TunnelState } from "../shared/bridge/types";

export type ButtonMode = "connect" | "connecting" | "disconnect" | "reconnecting" | "disconnecting";

export function buttonMode(state: TunnelState | null): ButtonMode {
  switch (state?.type) {
    case "connecting":
      return "connecting";
    case "connected":
      return "disconnect";
    case "reconnecting":
      return "reconnecting";
    case "disconnecting":
      return "disconnecting";
    default:
      return "connect";
  }
}

export const isBusy = (mode: ButtonMode) => mode === "connecting" || mode === "reconnecting" || mode === "disconnecting";

export const connectedColour = "rgb(16, 185, 129)";
export const idleColour = "rgb(250, 125, 41)";
export const buttonColour = (mode: ButtonMode) => (mode === "disconnect" ? connectedColour : idleColour);

// The gate: a set-up step is pending and the service is not connected; presses then only tell the app.
export const gateActive = (status: SetupStatus) => !!status.setup && !status.connected;

export function buttonDisabled(status: SetupStatus, state: TunnelState | null): boolean {
  if (gateActive(status)) return false;
  return buttonMode(state) === "disconnecting" || !status.connected || state === null;
}

// The location picker and the protocol menu.
export const controlsDisabled = (status: SetupStatus, state: TunnelState | null) =>
  !status.connected || state === null || state.type === "disconnecting";

export type Translate = (key: string, options?: Record<string, unknown>) => string;

// The problem's text; the Mac's own sentence for this_pc.
export function problemText(t: Translate, problem: string): string {
  return problem === "this_pc" ? t("system:macThisMac") : t(`dashboard:problems.${problem}`, { defaultValue: problem });
}

export interface Failure {
  text: string;
  detail?: string;
}

// A failed connect or disconnect: the problem's sentence with the message as detail, or the
// message after "Could not connect: " (or disconnect) without detail.
export function actionFailure(t: Translate, action: "connect" | "disconnect", failure: unknown): Failure {
  const message = errorText(failure);
  const problem = problemOf(failure);
  const failed = action === "connect" ? t("dashboard:connectFailed") : t("dashboard:disconnectFailed");
  if (problem) return { text: `${failed} ${problemText(t, problem)}`, detail: message };
  const couldNot = action === "connect" ? t("dashboard:couldNotConnect") : t("dashboard:couldNotDisconnect");
  return { text: `${couldNot}: ${message}` };
}

export function noticeFailure(t: Translate, notice: Notice | string): Failure {
  if (typeof notice === "string") return { text: notice };
  switch (notice.type) {
    case "gave_up":
      return {
        text: [t("dashboard:connectFailed"), problemText(t, notice.problem), t("dashboard:notProtected")].join(" "),
        detail: notice.detail,
      };
    case "sign_in_unreadable":
      return { text: t("dashboard:signInUnreadable"), detail: notice.detail };
    case "split_given_up":
      return { text: t("dashboard:splitGivenUp") };
    default:
      return { text: String((notice as { type?: unknown }).type ?? "") };
  }
}

export interface Banner extends Failure {
  key: "service" | "offline" | "blocked" | "error" | "notice";
  onClick?: () => void;
  // A button after the text that does what the text offers.
  action?: { label: string; run: () => void };
}

export interface BannerInputs {
  status: SetupStatus;
  state: TunnelState | null;
  online: boolean;
  failure: Failure | null;
  notice: Notice | string | null;
  dismissNotice: () => void;
  disconnect: () => void;
}

// The kill switch's banner: why the connect failed, when the core said so, then the way out.
function blockedBanner(t: Translate, state: Extract<TunnelState, { type: "blocked" }>, disconnect: () => void): Banner {
  const action = { label: t("dashboard:disconnect"), run: disconnect };
  const blocked = t("dashboard:internetBlocked");
  if (!state.problem) return { key: "blocked", text: blocked, action };
  return { key: "blocked", text: [t("dashboard:connectFailed"), problemText(t, state.problem), blocked].join(" "), detail: state.reason, action };
}

export function bannerList(t: Translate, inputs: BannerInputs): Banner[] {
  const { status, state, failure, notice } = inputs;
  const banners: Banner[] = [];
  if (!status.setup && !status.connected && status.error !== null) banners.push({ key: "service", text: t("system:macServiceNotRunning") });
  if (!inputs.online) banners.push({ key: "offline", text: t("desktop:offline") });
  if (state?.type === "blocked") banners.push(blockedBanner(t, state, inputs.disconnect));
  if (failure && status.setup?.kind !== "vpn_permission") banners.push({ key: "error", ...failure });
  if (notice !== null) banners.push({ key: "notice", ...noticeFailure(t, notice), onClick: inputs.dismissNotice });
  return banners;
}
