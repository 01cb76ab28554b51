import type { OpenVpnTransport, TransportMode } from "../shared/bridge/types";

export interface TransportOption {
  mode: TransportMode;
  name: string;
}

export type Translate = (key: string, options?: Record<string, unknown>) => string;

// The mode's title in the page's language; the app's own name for a mode the page has no text for.
export function modeTitle(t: Translate, option: TransportOption | { mode: string; name?: string }): string {
  return t(`settings:connectionModes.${option.mode}.title`, { defaultValue: option.name ?? option.mode });
}

export const transports: readonly OpenVpnTransport[] = ["auto", "udp", "tcp"];

// "Auto", "UDP" or "TCP" as the protocol menu writes them.
export function transportShort(t: Translate, transport: OpenVpnTransport): string {
  return transport === "auto" ? t("settings:quickModeAuto") : t(`settings:openvpnTransport.${transport}`);
}
