import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import { platform } from "../shared/platform";
import { ProtocolPicker } from "../protocol/ProtocolPicker";
import { SafariGuide } from "../safari/SafariGuide";
import { SafariSection } from "../safari/SafariSection";
import { useSafariState } from "../safari/state";
import { SystemSetup } from "../setup/SystemSetup";
import type { VpnServiceModel } from "../vpn/serviceModel";

// The settings page so far: the System setup section at the top, the Connection card's
// protocol picker and the Safari protection section. The page's other cards join them here.
export function SettingsScreen({ model, openDashboard }: { model: VpnServiceModel; openDashboard: () => void }) {
  const { t } = useTranslation("settings");
  const { status, state, settings } = model;
  const info = state?.type === "connected" ? state.info : null;
  const reconnect = useCallback(() => (info ? vpn.connect(info.location) : Promise.resolve(null)), [info]);
  const [safari, setSafari] = useSafariState(platform.macos);
  return (
    <div data-settings className="relative mx-auto flex h-full max-w-[640px] flex-col gap-4 overflow-y-auto px-6 py-8">
      {platform.macos && (
        <SystemSetup
          permissions={status.permissions}
          openHome={openDashboard}
          safari={safari}
          safariGuide={(close) => safari && <SafariGuide state={safari} setState={setSafari} close={close} />}
        />
      )}
      <section aria-label={t("connectionGroup", { defaultValue: "Connection" })} className="glass rounded-2xl bg-chrome p-4 backdrop-blur">
        <ProtocolPicker settings={settings} disabled={!status.connected} connectedAt={info?.connected_at ?? null} reconnect={reconnect} />
      </section>
      {platform.macos && <SafariSection state={safari} setState={setSafari} />}
    </div>
  );
}
