import type { IconName } from "../shared/icons/Icon";

// The main pages in side-bar order; the other platforms' "analyzer" has no way here.
export const pages = [
  { page: "dashboard", label: "dashboard", icon: "house" },
  { page: "security", label: "securityFeatures", icon: "shield" },
  { page: "speedtest", label: "speedTest", icon: "gauge" },
  { page: "statistics", label: "statistics", icon: "barChart" },
  { page: "settings", label: "applicationSettings", icon: "gear" },
  { page: "profile", label: "profile", icon: "person" },
] as const satisfies readonly { page: string; label: string; icon: IconName }[];

export type Page = (typeof pages)[number]["page"];
