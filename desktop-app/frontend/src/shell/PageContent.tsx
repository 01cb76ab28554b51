import { HomeScreen } from "../home/HomeScreen";
import { ProfileScreen } from "../profile/ProfileScreen";
import { SecurityScreen } from "../security/SecurityScreen";
import type { AppUser } from "../shared/bridge/types";
import { SettingsScreen } from "../settings/SettingsScreen";
import { SpeedTestScreen } from "../speedtest/SpeedTestScreen";
import { StatisticsScreen } from "../statistics/StatisticsScreen";
import type { VpnServiceModel } from "../vpn/serviceModel";
import type { Page } from "./pages";

export interface PageProps {
  page: Page;
  profile: AppUser;
  model: VpnServiceModel;
  // The location shown: the selection, or the first app group's location in multi-location mode.
  selection: string;
  choose: (location: string) => void;
  openDashboard: () => void;
}

// The current page's screen over the world map. Screens not built yet show nothing.
export function PageContent({ page, profile, model, selection, choose, openDashboard }: PageProps) {
  if (page === "dashboard") return <HomeScreen model={model} selection={selection} choose={choose} />;
  if (page === "security") return <SecurityScreen settings={model.settings} />;
  if (page === "settings") return <SettingsScreen model={model} openDashboard={openDashboard} />;
  if (page === "profile") return <ProfileScreen profile={profile} />;
  if (page === "speedtest") return <SpeedTestScreen tunnel={model.state} />;
  if (page === "statistics") return <StatisticsScreen model={model} />;
  return null;
}
