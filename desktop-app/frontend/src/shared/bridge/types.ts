// The app's records as the page reads them (their JSON forms).

import type { SplitTunnel } from "./readers";

export type SetupStep =
  | { kind: "starting" }
  | { kind: "approval"; pane: "privacy_security" | "login_items" }
  | { kind: "restart" }
  | { kind: "move" }
  | { kind: "failed"; detail: string }
  | { kind: "vpn_permission" };

export interface SetupStatus {
  connected: boolean;
  error: string | null;
  setup?: SetupStep;
  permissions?: {
    extension: SetupStep | null;
    vpn_configuration: "checking" | "not_added" | "refused" | "ready";
  };
}

export type LocationStateKind =
  | { type: "connecting" }
  | { type: "connected" }
  | { type: "reconnecting"; reason: string }
  | { type: "failed"; message: string };

export type TransportInfo =
  | { type: "wire_guard" }
  | { type: "stealth"; reason: "chosen" | "wire_guard_blocked" | "remembered_network" }
  | { type: "openvpn" }
  | { type: "ikev2" };

export interface ConnectionInfo {
  location: string;
  server: string;
  server_endpoint: string;
  internal_ipv4?: string;
  internal_ipv6?: string;
  dns_servers?: string[];
  split: { type: "off" } | { type: "active" } | { type: "failed"; message: string };
  locations: { location: string; state: LocationStateKind }[];
  transport: TransportInfo;
  connected_at: number;
}

export type TunnelState =
  | { type: "disconnected" }
  | { type: "connecting"; location: string }
  | { type: "connected"; info: ConnectionInfo }
  | { type: "reconnecting"; location: string; reason: string }
  | { type: "disconnecting" }
  | { type: "blocked"; reason: string; problem?: string };

export type TransportMode = "automatic" | "wire_guard" | "stealth" | "openvpn" | "ikev2";
export type OpenVpnTransport = "auto" | "udp" | "tcp";
export type AutoConnectTarget = { type: "last_location" } | { type: "location"; location: string };

export interface Filters {
  ad_block: boolean;
  anti_malware: boolean;
  family_safe_mode: boolean;
}

export interface Settings {
  kill_switch: boolean;
  auto_connect: boolean;
  auto_connect_target: AutoConnectTarget;
  auto_connect_networks: "unsecured_wifi" | "any_wifi" | "any_network";
  filters: Filters;
  split_tunnel: SplitTunnel;
  transport_mode: TransportMode;
  openvpn_transport: OpenVpnTransport;
}

export type Notice =
  | { type: "gave_up"; problem: string; detail: string }
  | { type: "sign_in_unreadable"; detail: string }
  | { type: "split_given_up" };

export type ServiceEvent =
  | { type: "state_changed"; state: TunnelState }
  | { type: "settings_changed"; settings: Settings }
  | { type: "notice"; notice: Notice };

export interface TunnelCounts {
  location: string;
  rx_bytes: number;
  tx_bytes: number;
}

export interface HistoryEntry {
  started_at: number;
  ended_at: number;
  locations: string[];
  rx_bytes: number;
  tx_bytes: number;
}

export interface Statistics {
  session: { started_at: number; locations: string[]; rx_bytes: number; tx_bytes: number; tunnels?: TunnelCounts[] } | null;
  history: HistoryEntry[];
}

export interface AppUser {
  userId: string;
  email: string;
  fullName?: string;
}

export type AccountCheck = { type: "valid" } | { type: "invalid" } | { type: "device_revoked" } | null;
export type SignOutReason = "device_removed" | "session_ended";

export interface LegacyPreferences {
  favourites: string[];
  language: string | null;
  location: string | null;
  theme: string | null;
}

export type AuthStep =
  | { step: "signed_in"; profile: AppUser }
  | { step: "needs_profile"; ticket: string; email: string }
  | { step: "needs_terms"; ticket: string; email: string; provider: "apple" | "google"; suggestedName?: string }
  | {
      step: "device_limit";
      ticket: string;
      maxDevices: number;
      nonReusableSlots: number;
      devices: { id: string; name?: string; osInfo?: string; lastSeen?: string }[];
    }
  | { step: "cancelled" };
