import { useEffect, useState } from "react";
import { app } from "../shared/bridge/commands";
import { on, Subscriptions } from "../shared/bridge/events";
import { isMultiLocation, groupsWithApps } from "../shared/bridge/readers";
import { storedLocation } from "../shared/locations/stored";
import { StorageKey, writeStored } from "../shared/storage";
import { WorldMap } from "../map/WorldMap";
import { tunnelLocation, useVpnService } from "../vpn/serviceModel";
import { PageContent } from "./PageContent";
import type { Page } from "./pages";
import type { AppUser } from "../shared/bridge/types";
import { Sidebar } from "./Sidebar";

// The side bar and the page area, created anew on every sign-in with a fresh VPN service model.
export function MainPages({ profile }: { profile: AppUser }) {
  const model = useVpnService();
  const [page, setPage] = useState<Page>("dashboard");
  const [selected, setSelected] = useState(storedLocation);

  useEffect(() => {
    let live = true;
    const subscriptions = new Subscriptions();
    app.menuTakePage().then(
      (taken) => live && taken === "settings" && setPage("settings"),
      () => {},
    );
    subscriptions.add(
      on.menuOpenPage((name) => {
        app.menuTakePage().catch(() => {});
        if (live && name === "settings") setPage("settings");
      }),
    );
    return () => {
      live = false;
      subscriptions.close();
    };
  }, []);

  const split = model.settings?.split_tunnel;
  const shown = isMultiLocation(split) ? groupsWithApps(split)[0].location : selected;
  const mapLocation = tunnelLocation(model.state) ?? shown;
  const choose = (location: string) => {
    setSelected(location);
    writeStored(StorageKey.location, location);
  };

  return (
    <div className="relative flex min-h-0 flex-1">
      {/* The narrow side bar's room: the bar widens over the page, never pushing it. */}
      <div className="w-16 shrink-0" />
      <Sidebar current={page} onSelect={setPage} status={model.status} />
      <main
        className="relative min-w-0 flex-1 overflow-hidden"
        data-page={page}
        data-location={shown}
        data-map-location={mapLocation}
        data-map-connected={model.state?.type === "connected"}
      >
        <WorldMap location={mapLocation} connected={model.state?.type === "connected"} />
        <div className="absolute inset-0">
          <PageContent page={page} profile={profile} model={model} selection={shown} choose={choose} openDashboard={() => setPage("dashboard")} />
        </div>
      </main>
    </div>
  );
}
