import { useState } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import type { AuthStep } from "../shared/bridge/types";
import { resolvedLanguage } from "../shared/i18n/store";
import { AlertLine, LinkButton, openWebsite, TitleBlock } from "./parts";
import { lastUsedDate, type Device, type Stage } from "./stages";
import { useRunner } from "./useRunner";

type DevicesStage = Extract<Stage, { stage: "devices" }>;

export const websiteName = "quorvel.com";

function DeviceRow({ device, removing, disabled, onRemove }: { device: Device; removing: boolean; disabled: boolean; onRemove: () => void }) {
  const { t, i18n } = useTranslation("auth");
  const date = lastUsedDate(device.lastSeen, resolvedLanguage(i18n));
  const details = [device.osInfo ?? "", date ? t("lastUsed", { date }) : ""].filter((part) => part !== "").join(" · ");
  return (
    <li className="flex items-center gap-3 rounded-xl border border-white/10 bg-white/5 px-3.5 py-3" data-device={device.id}>
      <div className="min-w-0 flex-1">
        <p className="font-bold break-words">{device.name || t("unknownDevice")}</p>
        {details !== "" && <p className="text-xs break-words text-white/60">{details}</p>}
      </div>
      <button
        type="button"
        onClick={onRemove}
        disabled={disabled}
        className="qv-press qv-focus rounded-lg border border-[#FF8A5C] px-3 py-1.5 text-sm font-semibold text-[#FF8A5C] disabled:opacity-50"
      >
        {removing ? "…" : t("remove")}
      </button>
    </li>
  );
}

export function DevicesScreen({ stage, onStep }: { stage: DevicesStage; onStep: (step: AuthStep) => void }) {
  const { t } = useTranslation(["auth", "desktop"]);
  const runner = useRunner();
  const [removing, setRemoving] = useState<string | null>(null);
  const permanent = stage.nonReusableSlots !== 0;

  const remove = (device: Device) => {
    if (runner.busy) return;
    setRemoving(device.id);
    runner.run(() => account.removeDevice(stage.ticket, device.id).finally(() => setRemoving(null)), onStep);
  };

  return (
    <div className="flex flex-col gap-4" data-stage="devices">
      <TitleBlock title={t("devicesTitle")} body={permanent ? t("devicesPermanent") : t("desktop:devicesBody", { count: stage.maxDevices })} />
      <AlertLine message={runner.problem} />
      {!permanent && (
        <ul className="flex flex-col gap-2" data-device-list>
          {stage.devices.map((device) => (
            <DeviceRow key={device.id} device={device} removing={removing === device.id} disabled={runner.busy} onRemove={() => remove(device)} />
          ))}
        </ul>
      )}
      {(permanent || stage.devices.length === 0) && (
        <LinkButton label={t("desktop:manageDevices") + websiteName} onClick={() => openWebsite("dashboard")} />
      )}
    </div>
  );
}
