import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import type { AutoConnectTarget, Settings } from "../shared/bridge/types";
import { LocationPicker } from "../shared/locations/LocationPicker";
import { storedLocation } from "../shared/locations/stored";
import { Row } from "./parts";
import { Switch } from "./Switch";
import type { ChangeRunner } from "./useChange";

// Auto-connect: the switch and, while it is on, the target buttons and the chosen location.
export function AutoConnectRow({ settings, change }: { settings: Settings | null; change: ChangeRunner }) {
  const { t } = useTranslation("settings");
  const target = settings?.auto_connect_target;
  const setTarget = (next: AutoConnectTarget) => void change.run(() => vpn.setAutoConnectTarget(next));
  const choice = (type: AutoConnectTarget["type"], label: string) => {
    const chosen = target?.type === type;
    return (
      <button
        type="button"
        data-target={type}
        aria-pressed={chosen}
        disabled={change.busy}
        onClick={() => !chosen && setTarget(type === "location" ? { type, location: storedLocation() } : { type })}
        className={`qv-press rounded-lg border px-3 py-1.5 text-sm font-semibold disabled:opacity-60 ${chosen ? "border-primary-500 bg-primary-500 text-white" : "border-line"}`}
      >
        {label}
      </button>
    );
  };
  return (
    <Row
      name="autoConnect"
      icon="power"
      title={t("autoConnect")}
      description={t("system:macAutoConnectDesc")}
      control={<Switch on={settings?.auto_connect ?? false} label={t("autoConnect")} disabled={!settings || change.busy} onChange={(on) => void change.run(() => vpn.setAutoConnect(on))} />}
    >
      {target && settings?.auto_connect && (
        <div data-auto-connect-target className="flex flex-col gap-2">
          <div className="flex flex-wrap gap-2">
            {choice("last_location", t("lastServer"))}
            {choice("location", t("chosenServer"))}
          </div>
          {target.type === "location" && (
            <div className="max-w-[360px]">
              <LocationPicker location={target.location} connected={null} disabled={change.busy} onPick={(location) => setTarget({ type: "location", location })} />
            </div>
          )}
        </div>
      )}
    </Row>
  );
}
