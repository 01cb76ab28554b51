import { useCallback, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import { groupsWithApps, isMultiLocation } from "../shared/bridge/readers";
import { LocationPicker } from "../shared/locations/LocationPicker";
import { ProtocolMenu } from "../protocol/ProtocolMenu";
import { SetupCard } from "../setup/SetupCard";
import { tunnelLocation, type VpnServiceModel } from "../vpn/serviceModel";
import { Banners } from "./Banners";
import { ConnectButton } from "./ConnectButton";
import { ConnectionCard } from "./ConnectionCard";
import { actionFailure, bannerList, buttonDisabled, buttonMode, controlsDisabled, gateActive, type Failure } from "./control";
import { MultiLocationCard, TurnOffMultiDialog } from "./MultiLocation";
import { TesslineCard } from "./TesslineCard";
import { useOnline } from "./useOnline";

// The connected_at of the last connection whose Tessline card was dismissed, for the page's life.
let dismissedTessline: number | null = null;

export interface HomeScreenProps {
  model: VpnServiceModel;
  // The location used to connect: the selection, or the first app group's in multi-location mode.
  selection: string;
  choose: (location: string) => void;
}

// The home screen: connect button, set-up card, banners, location and protocol row, the
// multi-location card and the connection card. It only mirrors the model and runs commands.
export function HomeScreen({ model, selection, choose }: HomeScreenProps) {
  const { t } = useTranslation("dashboard");
  const { status, state, settings } = model;
  const online = useOnline();
  const [failure, setFailure] = useState<Failure | null>(null);
  const [presses, setPresses] = useState(0);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [tesslineDismissed, setTesslineDismissed] = useState(dismissedTessline);
  // The state a Connect press was made in: until the app reports another state, or the press
  // fails, the button shows CONNECTING, whatever the app takes before its first report.
  const [pressedIn, setPressedIn] = useState<{ state: typeof state } | null>(null);
  const sequence = useRef(0);
  const setupCard = useRef<HTMLDivElement>(null);

  const reported = buttonMode(state);
  const mode = reported === "connect" && pressedIn?.state === state ? "connecting" : reported;
  const gate = gateActive(status);
  const inUse = tunnelLocation(state);
  const split = settings?.split_tunnel;
  const multi = isMultiLocation(split);
  const info = state?.type === "connected" ? state.info : null;

  // One action at a time on screen: a late failure of an older action is dropped.
  const runAction = useCallback(
    async (action: "connect" | "disconnect", work: () => Promise<unknown>) => {
      const number = ++sequence.current;
      setFailure(null);
      try {
        await work();
      } catch (error) {
        if (number === sequence.current) setFailure(actionFailure(t, action, error));
      }
    },
    [t],
  );

  const press = () => {
    if (gate) {
      vpn.macConnectPressed().catch(() => {});
      setPresses((count) => count + 1);
      setupCard.current?.scrollIntoView({ behavior: "smooth", block: "center" });
      return;
    }
    if (mode === "connect") {
      setPressedIn({ state });
      void runAction("connect", () =>
        vpn.connect(selection).catch((error: unknown) => {
          setPressedIn(null);
          throw error;
        }),
      );
    }
    else if (mode === "disconnect" || mode === "connecting" || mode === "reconnecting") void runAction("disconnect", () => vpn.disconnect());
  };

  const pick = (location: string) => {
    if (multi) {
      setConfirming(location);
      return;
    }
    choose(location);
    if (inUse && location !== inUse) void runAction("connect", () => vpn.connect(location));
  };

  const turnOffMulti = (location: string) => {
    setConfirming(null);
    choose(location);
    const current = split!;
    void runAction("connect", async () => {
      await vpn.setSplitTunnel({ ...current, enabled: false });
      if (inUse && location !== inUse) await vpn.connect(location);
    });
  };

  const reconnect = useCallback(() => (info ? vpn.connect(info.location) : Promise.resolve(null)), [info]);

  const showTessline =
    info !== null && info.transport.type === "stealth" && info.transport.reason !== "chosen" && tesslineDismissed !== info.connected_at;
  const dismissTessline = useCallback(() => {
    dismissedTessline = info?.connected_at ?? null;
    setTesslineDismissed(dismissedTessline);
  }, [info]);

  const disconnect = () => void runAction("disconnect", () => vpn.disconnect());
  const banners = bannerList(t, { status, state, online, failure, notice: model.notice, dismissNotice: model.dismissNotice, disconnect });
  const disabledRow = controlsDisabled(status, state);
  return (
    <div data-home className="relative flex h-full flex-col items-center overflow-y-auto px-6 pt-8 pb-10">
      <ConnectButton mode={gate ? "connect" : mode} disabled={buttonDisabled(status, state)} onPress={press} />
      <div className="mt-6 flex w-full max-w-[520px] flex-col gap-3">
        {status.setup && (
          <div ref={setupCard}>
            <SetupCard step={status.setup} onConnect={press} attention={presses} />
          </div>
        )}
        <Banners banners={banners} />
        <div className="flex items-stretch gap-3">
          <LocationPicker location={inUse ?? selection} connected={inUse} tunnelUp={info !== null} disabled={disabledRow} onPick={pick} />
          <ProtocolMenu
            mode={settings?.transport_mode ?? null}
            transport={settings?.openvpn_transport ?? null}
            connected={info !== null}
            reconnect={reconnect}
            disabled={disabledRow}
          />
        </div>
        {multi && <MultiLocationCard groups={groupsWithApps(split)} info={info} />}
        <ConnectionCard info={info} />
      </div>
      {confirming !== null && <TurnOffMultiDialog location={confirming} onCancel={() => setConfirming(null)} onConfirm={() => turnOffMulti(confirming)} />}
      {showTessline && <TesslineCard remembered={info.transport.type === "stealth" && info.transport.reason === "remembered_network"} onDismiss={dismissTessline} />}
    </div>
  );
}
