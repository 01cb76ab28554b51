import { useTranslation } from "react-i18next";
import type { LocationGroup } from "../shared/bridge/readers";
import type { ConnectionInfo, LocationStateKind } from "../shared/bridge/types";
import { placeName } from "../shared/i18n/store";
import { Flag } from "../shared/locations/flags";
import { findLocation } from "../shared/locations/list";

export function cityOf(location: string, name: (english: string) => string): string {
  const place = findLocation(location);
  return place ? name(place.city) : location;
}

const chip: Record<LocationStateKind["type"], { key: string; className: string }> = {
  connecting: { key: "connecting", className: "bg-slate-500/15 text-slate-600 dark:text-slate-300" },
  connected: { key: "connected", className: "bg-emerald-500/15 text-emerald-700 dark:text-emerald-300" },
  reconnecting: { key: "reconnecting", className: "bg-amber-500/15 text-amber-700 dark:text-amber-300" },
  failed: { key: "failed", className: "bg-red-500/15 text-red-700 dark:text-red-300" },
};

export function StateChip({ state }: { state: LocationStateKind }) {
  const { t } = useTranslation("splittunnel");
  const { key, className } = chip[state.type];
  const tip = state.type === "reconnecting" ? state.reason : state.type === "failed" ? state.message : undefined;
  const fallback = { connecting: "Connecting", connected: "Connected", reconnecting: "Reconnecting", failed: "Not working" }[state.type];
  return (
    <span data-location-state={state.type} title={tip} className={`rounded-full px-2 py-0.5 text-xs font-semibold ${className}`}>
      {t(`locationStates.${key}`, { defaultValue: fallback })}
    </span>
  );
}

// One line per app group in use, with its location's state while connected.
export function MultiLocationCard({ groups, info }: { groups: LocationGroup[]; info: ConnectionInfo | null }) {
  const { t, i18n } = useTranslation("dashboard");
  const city = (english: string) => placeName("cities", english, i18n);
  return (
    <div data-multi-location className="w-full rounded-2xl border border-line bg-chrome px-5 py-4">
      <p className="text-sm font-semibold">{t("multiLocationOn")}</p>
      <ul className="mt-2 flex flex-col gap-2">
        {groups.map((group, index) => {
          const state = info?.locations.find((entry) => entry.location === group.location)?.state;
          return (
            <li key={index} data-group={group.location} className="flex items-center gap-3 text-sm">
              <Flag location={group.location} size={20} width={28} shape="rect" />
              <span className="font-medium">{cityOf(group.location, city)}</span>
              <span className="text-faint">{t("appsCount", { count: group.apps.length })}</span>
              <span className="flex-1" />
              {state && <StateChip state={state} />}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// Asks before multi-location is turned off for one location.
export function TurnOffMultiDialog({ location, onCancel, onConfirm }: { location: string; onCancel: () => void; onConfirm: () => void }) {
  const { t, i18n } = useTranslation("dashboard");
  const city = cityOf(location, (english) => placeName("cities", english, i18n));
  return (
    <div data-turn-off-overlay className="fixed inset-0 z-40 flex items-center justify-center bg-black/50 p-4" onClick={onCancel}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t("turnOffMultiTitle")}
        className="w-full max-w-sm rounded-2xl bg-menu p-5 text-fg shadow-2xl"
        onClick={(event) => event.stopPropagation()}
      >
        <h2 className="text-base font-semibold">{t("turnOffMultiTitle")}</h2>
        <p className="mt-2 text-sm text-fg-soft">{t("turnOffMultiText", { city })}</p>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="qv-press rounded-lg border border-line px-3 py-1.5 text-sm" onClick={onCancel}>
            {t("cancel")}
          </button>
          <button type="button" className="qv-cta qv-press rounded-lg bg-primary-500 px-3 py-1.5 text-sm font-semibold text-white" onClick={onConfirm}>
            {t("turnOffMulti")}
          </button>
        </div>
      </div>
    </div>
  );
}
