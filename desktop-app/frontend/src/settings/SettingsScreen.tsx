import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import type { Settings } from "../shared/bridge/types";
import { Icon } from "../shared/icons/Icon";
import { platform } from "../shared/platform";
import { ProtocolPicker } from "../protocol/ProtocolPicker";
import { SystemSetup } from "../setup/SystemSetup";
import { SplitEditor } from "../split/SplitEditor";
import type { VpnServiceModel } from "../vpn/serviceModel";
import { AppSection, useAppFacts } from "./AppSection";
import { AutoConnectRow } from "./AutoConnect";
import { ErrorBox, IconTile, Section } from "./parts";
import { useBrowserProtectionPlace } from "./browserProtectionPlace";
import { splitSummary } from "./summary";
import { useChange } from "./useChange";

function SplitRow({ settings, open }: { settings: Settings | null; open: () => void }) {
  const { t } = useTranslation("settings");
  const summary = splitSummary(settings?.split_tunnel);
  return (
    <button type="button" data-row="split" onClick={open} className="flex w-full items-center gap-3 px-4 py-3 text-left hover:bg-hover">
      <IconTile icon="branch" />
      <span className="min-w-0 flex-1">
        <span className="block text-sm font-semibold">{t("splitTunneling")}</span>
        <span data-split-summary className="flex items-center gap-1.5 text-xs text-faint">
          {summary.kind === "on" && <span className="size-1.5 shrink-0 rounded-full bg-vpn-connected" />}
          <span className="truncate">
            {summary.kind === "off" ? t("splitOff") : t(summary.key, { mode: t(`splittunnel:modes.${summary.mode}.title`), count: summary.count })}
          </span>
        </span>
      </span>
      <span className="flex shrink-0 items-center gap-1 text-sm font-semibold text-primary-500">
        {t("manage")}
        <Icon name="chevronRight" />
      </span>
    </button>
  );
}

// The settings page: the VPN settings the app keeps and the app's own settings, or in their
// place the split-tunnelling editor.
export function SettingsScreen({ model, openDashboard }: { model: VpnServiceModel; openDashboard: () => void }) {
  const { t } = useTranslation("settings");
  const { status, state, settings } = model;
  const change = useChange((message) => `${t("security:updateFailed")}: ${message}`);
  const facts = useAppFacts(change);
  const [splitOpen, setSplitOpen] = useState(false);
  const browserProtection = useBrowserProtectionPlace();
  const info = state?.type === "connected" ? state.info : null;
  const reconnect = useCallback(() => (info ? vpn.connect(info.location) : Promise.resolve(null)), [info]);

  // Keyed apart: the sub-page opens at its top, not at the list's scroll position.
  if (splitOpen) {
    return (
      <div key="split" data-settings="split" className="relative mx-auto flex h-full max-w-[48rem] flex-col gap-4 overflow-y-auto px-6 py-8">
        <button type="button" onClick={() => setSplitOpen(false)} className="qv-press flex items-center gap-1 self-start text-sm font-semibold text-primary-500">
          <Icon name="chevronLeft" />
          {t("application")}
        </button>
        <SplitEditor model={model} />
      </div>
    );
  }
  return (
    <div key="list" data-settings className="relative mx-auto flex h-full max-w-[42rem] flex-col gap-5 overflow-y-auto px-6 py-8">
      <h1 className="text-2xl font-bold">{t("application")}</h1>
      <ErrorBox text={change.error} />
      {platform.macos && <SystemSetup permissions={status.permissions} browserProtection={browserProtection.rows} browserProtectionGuide={browserProtection.guide} openHome={openDashboard} />}
      <Section title={t("connectionGroup")}>
        <AutoConnectRow settings={settings} change={change} />
        <div data-row="protocol" className="flex gap-3 px-4 py-3">
          <IconTile icon="network" />
          <div className="min-w-0 flex-1">
            <ProtocolPicker settings={settings} disabled={change.busy || !status.connected} connectedAt={info?.connected_at ?? null} reconnect={reconnect} />
          </div>
        </div>
        <SplitRow settings={settings} open={() => setSplitOpen(true)} />
      </Section>
      {platform.macos && browserProtection.section}
      <AppSection change={change} facts={facts} />
    </div>
  );
}
