import type { Filters, Settings } from "../shared/bridge/types";
import type { IconName } from "../shared/icons/Icon";

// The four protections in screen order, with their text keys and where the record holds them.
export const protections = [
  { key: "killSwitch", title: "killSwitch", description: "killSwitchDescription", benefits: "killSwitchBenefit", icon: "power", filter: null },
  { key: "adBlocker", title: "adBlocker", description: "adBlockerDescription", benefits: "adBlockerBenefit", icon: "ban", filter: "ad_block" },
  { key: "malware", title: "malwareProtection", description: "malwareProtectionDescription", benefits: "malwareBenefit", icon: "insect", filter: "anti_malware" },
  { key: "family", title: "familySafe", description: "familySafeDescription", benefits: "familySafeBenefit", icon: "twoPeople", filter: "family_safe_mode" },
] as const satisfies readonly { key: string; title: string; description: string; benefits: string; icon: IconName; filter: keyof Filters | null }[];

export type Protection = (typeof protections)[number];

export function protectionOn(settings: Settings | null, protection: Protection): boolean {
  if (!settings) return false;
  return protection.filter === null ? settings.kill_switch : settings.filters[protection.filter];
}
