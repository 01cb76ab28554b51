// The command adapter: one function per app command, each invoking one fixed name with one fixed
// argument object. The shell's promise comes back unchanged: no retry, time-out or cache here.

import type { SplitTunnel } from "./readers";
import { invoke } from "./transport";
import type {
  AccountCheck,
  AppUser,
  AuthStep,
  AutoConnectTarget,
  Filters,
  OpenVpnTransport,
  SetupStatus,
  Settings,
  SignOutReason,
  Statistics,
  TransportMode,
  TunnelState,
} from "./types";

export interface AppEntry {
  name: string;
  path: string;
  icon: string | null;
}

export const vpn = {
  serviceStatus: () => invoke<SetupStatus>("service_status"),
  macExtensionSettings: () => invoke<null>("mac_extension_settings"),
  macExtensionRetry: () => invoke<null>("mac_extension_retry"),
  macConnectPressed: () => invoke<null>("mac_connect_pressed"),
  state: () => invoke<TunnelState>("vpn_state"),
  connect: (location: string) => invoke<unknown>("vpn_connect", { location }),
  disconnect: () => invoke<unknown>("vpn_disconnect"),
  settings: () => invoke<Settings>("vpn_settings"),
  setKillSwitch: (enabled: boolean) => invoke<unknown>("set_kill_switch", { enabled }),
  setFilters: (filters: Filters) => invoke<unknown>("set_filters", { filters }),
  setAutoConnect: (enabled: boolean) => invoke<unknown>("set_auto_connect", { enabled }),
  setTransportMode: (mode: TransportMode) => invoke<unknown>("set_transport_mode", { mode }),
  transportOptions: () => invoke<{ mode: TransportMode; name: string }[]>("transport_options"),
  setOpenVpnTransport: (transport: OpenVpnTransport) => invoke<unknown>("set_openvpn_transport", { transport }),
  setAutoConnectTarget: (target: AutoConnectTarget) => invoke<unknown>("set_auto_connect_target", { target }),
  setSplitTunnel: (splitTunnel: SplitTunnel) => invoke<unknown>("set_split_tunnel", { splitTunnel }),
  installedApps: () => invoke<AppEntry[]>("split_installed_apps"),
  appDetails: (paths: string[]) => invoke<AppEntry[]>("split_app_details", { paths }),
  pickApp: (title: string) => invoke<string | null>("split_pick_app", { title }),
  statistics: () => invoke<Statistics>("statistics"),
};

export const account = {
  profile: () => invoke<AppUser | null>("account_profile"),
  checkAccount: () => invoke<AccountCheck>("account_check"),
  signOutReason: () => invoke<SignOutReason | null>("account_sign_out_reason"),
  signOut: () => invoke<null>("sign_out"),
  emailStart: (email: string, language: string) =>
    invoke<{ flowId: string; resendAfterSeconds: number; email?: string }>("auth_email_start", { email, language }),
  emailResend: (flowId: string, language: string) =>
    invoke<{ flowId: string; resendAfterSeconds: number; restarted?: boolean }>("auth_email_resend", { flowId, language }),
  emailVerify: (flowId: string, code: string) => invoke<AuthStep>("auth_email_verify", { flowId, code }),
  signUp: (ticket: string, fullName: string, password: string | null, termsAccepted: boolean) =>
    invoke<AuthStep>("auth_sign_up", { ticket, fullName, password, termsAccepted }),
  passwordSignIn: (email: string, password: string) => invoke<AuthStep>("auth_password", { email, password }),
  google: () => invoke<AuthStep>("auth_google"),
  cancelGoogle: () => invoke<null>("auth_google_cancel"),
  socialComplete: (ticket: string, fullName: string, termsAccepted: boolean) =>
    invoke<AuthStep>("auth_google_complete", { ticket, fullName, termsAccepted }),
  apple: (language: string) => invoke<"native" | "browser">("auth_apple", { language }),
  removeDevice: (ticket: string, deviceId: string) => invoke<AuthStep>("auth_remove_device", { ticket, deviceId }),
};

export const app = {
  openWebsitePage: (page: string, language: string) => invoke<null>("open_website_page", { page, language }),
  setLanguage: (language: string) => invoke<null>("set_language", { language }),
  autostartEnabled: () => invoke<boolean>("autostart_enabled"),
  setAutostart: (enabled: boolean) => invoke<boolean>("set_autostart", { enabled }),
  menuLocations: (favorites: string[], recent: string[]) => invoke<null>("menu_locations", { favorites, recent }),
  menuTakePage: () => invoke<string | null>("menu_take_page"),
  browserProtectionState: () => invoke<unknown>("safari_state"),
  browserProtectionEnable: () => invoke<unknown>("safari_enable"),
  browserProtectionDisable: () => invoke<unknown>("safari_disable"),
  browserProtectionOpenBrowser: () => invoke<null>("safari_open_safari"),
  browserProtectionOpenApproval: () => invoke<null>("safari_open_approval"),
  speedTestStart: () => invoke<null>("speed_test_start"),
  speedTestStop: () => invoke<null>("speed_test_stop"),
  updaterInfo: () => invoke<{ available: boolean; build: string }>("updater_info"),
  updaterCheck: () => invoke<unknown>("updater_check"),
  messages: () => invoke<unknown>("messages_state"),
  messagesBell: () => invoke<unknown>("messages_bell"),
  openMessagesBell: () => invoke<unknown>("messages_open_bell"),
  markMessageShown: (id: string) => invoke<boolean>("messages_mark_shown", { id }),
  dismissMessage: (id: string) => invoke<null>("messages_dismiss", { id }),
  actOnMessage: (id: string) => invoke<null>("messages_act", { id }),
  appVersion: () => invoke<string>("shell:app_version"),
  startDragging: () => invoke<null>("shell:start_dragging"),
  toggleMaximize: () => invoke<null>("shell:internal_toggle_maximize"),
};
