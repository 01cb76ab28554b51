import { useCallback, useEffect, useRef, useState } from "react";
import { vpn } from "../shared/bridge/commands";
import { on, Subscriptions } from "../shared/bridge/events";
import { errorText } from "../shared/bridge/readers";
import type { Notice, ServiceEvent, SetupStatus, Settings, TunnelState } from "../shared/bridge/types";

// The window's one model of the VPN service: the setup status, the tunnel state, the VPN
// settings and the last notice, kept current from the app's events. There is no polling.

export interface VpnServiceModel {
  status: SetupStatus;
  state: TunnelState | null;
  settings: Settings | null;
  notice: Notice | string | null;
  dismissNotice: () => void;
}

interface Fields {
  status: SetupStatus;
  state: TunnelState | null;
  settings: Settings | null;
  notice: Notice | string | null;
}

const initial: Fields = { status: { connected: false, error: null }, state: null, settings: null, notice: null };

export function applyServiceEvent(fields: Fields, event: ServiceEvent): Fields {
  switch (event.type) {
    case "state_changed":
      return { ...fields, state: event.state };
    case "settings_changed":
      return { ...fields, settings: event.settings };
    case "notice":
      return { ...fields, notice: event.notice };
    default:
      return fields;
  }
}

export function useVpnService(): VpnServiceModel {
  const [fields, setFields] = useState<Fields>(initial);
  const connected = useRef(false);

  useEffect(() => {
    let live = true;
    const subscriptions = new Subscriptions();
    const update = (change: (fields: Fields) => Fields) => {
      if (live) setFields(change);
    };
    const failed = (error: unknown) => update((f) => ({ ...f, notice: errorText(error) }));
    const takeStatus = (status: SetupStatus) => {
      if (!live) return;
      connected.current = status.connected;
      update((f) => (status.connected ? { ...f, status } : { ...f, status, state: null, settings: null }));
      if (!status.connected) return;
      // An answer that comes back after the service went away again is dropped.
      vpn.state().then((state) => connected.current && update((f) => ({ ...f, state })), failed);
      vpn.settings().then((settings) => connected.current && update((f) => ({ ...f, settings })), failed);
    };
    const statuses = on.serviceStatus(takeStatus);
    const events = on.service((event) => update((f) => applyServiceEvent(f, event)));
    subscriptions.add(statuses);
    subscriptions.add(events);
    void Promise.allSettled([statuses, events]).then(() => {
      if (live) vpn.serviceStatus().then(takeStatus, failed);
    });
    return () => {
      live = false;
      subscriptions.close();
    };
  }, []);

  const dismissNotice = useCallback(() => setFields((f) => ({ ...f, notice: null })), []);
  return { ...fields, dismissNotice };
}

// The location of the tunnel, when there is one.
export function tunnelLocation(state: TunnelState | null): string | null {
  switch (state?.type) {
    case "connected":
      return state.info.location;
    case "connecting":
    case "reconnecting":
      return state.location;
    default:
      return null;
  }
}
