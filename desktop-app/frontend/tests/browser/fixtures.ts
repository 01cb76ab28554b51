// Small records for the browser tests.

export const user = { userId: "u-1", email: "ada@example.com", fullName: "Ada" };

export const readyStatus = { connected: true, error: null, permissions: { extension: null, vpn_configuration: "ready" } };

export function settingsWith(split: Record<string, unknown> = {}) {
  return {
    kill_switch: true,
    auto_connect: false,
    auto_connect_target: { type: "last_location" },
    auto_connect_networks: "any_network",
    filters: { ad_block: false, anti_malware: false, family_safe_mode: false },
    split_tunnel: { enabled: false, mode: "include", apps: [], groups: [], ...split },
    transport_mode: "wire_guard",
    openvpn_transport: "auto",
  };
}

export const multiLocation = {
  enabled: true,
  mode: "multi_location",
  groups: [
    { location: "osaka", apps: [] },
    { location: "london", apps: ["/Applications/Safari.app"] },
    { location: "dubai", apps: ["/Applications/Mail.app"] },
  ],
};
