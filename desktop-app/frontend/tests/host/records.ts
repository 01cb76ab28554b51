import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The records the tests hand the page. The protocol's records come from qv-ui-fixtures (the
// protocol's own writers, in the build tree); records without a writer yet are written here.

const path = process.env.QV_UI_FIXTURES ?? fileURLToPath(new URL("../../../../build/ui/fixtures.json", import.meta.url));
type Named = Record<string, Record<string, unknown>>;

export const written: {
  tunnel_states: Named;
  settings: Named;
  statistics: Named;
  notices: Named;
  split_tunnel: Named;
  events: Named;
} = JSON.parse(readFileSync(path, "utf8"));

// Hand-written: AppUser, SetupStatus.
export const user = { userId: "u-1", email: "ada@example.com", fullName: "Ada" };

// The browser protection's state with everything off.
export const protectionOff = {
  supported: true,
  proxy: "off",
  awaitingApproval: false,
  lastAttemptFailed: false,
  systemExtension: "none",
  configured: false,
  safariExtension: false,
  missingFromApp: false,
  problem: null,
};

export const readyStatus = { connected: true, error: null, permissions: { extension: null, vpn_configuration: "ready" } };
