import { useState } from "react";
import { useTranslation } from "react-i18next";
import { vpn } from "../shared/bridge/commands";
import type { Settings } from "../shared/bridge/types";
import { Icon } from "../shared/icons/Icon";
import { ErrorBox, IconTile, Section } from "../settings/parts";
import { Switch } from "../settings/Switch";
import { useChange } from "../settings/useChange";
import { protectionOn, protections, type Protection } from "./protections";

function ProtectionRow({ protection, settings, busy, open, toggleOpen, flip }: { protection: Protection; settings: Settings | null; busy: boolean; open: boolean; toggleOpen: () => void; flip: (on: boolean) => void }) {
  const { t } = useTranslation("security");
  const title = t(protection.title);
  return (
    <div data-protection={protection.key} className="px-4 py-3">
      <div className="flex items-center gap-3">
        <IconTile icon={protection.icon} />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1.5 text-sm font-semibold">
            {title}
            <button type="button" title={t("moreInfo")} aria-label={t("moreInfo")} aria-expanded={open} onClick={toggleOpen} className={open ? "text-primary-500" : "text-faint"}>
              <Icon name="info" size={14} />
            </button>
          </div>
          <div className="truncate text-xs text-faint">{t(protection.description)}</div>
          {open && (
            <ul data-benefits className="mt-2 flex flex-col gap-1 text-xs">
              {[1, 2, 3].map((n) => (
                <li key={n} className="flex items-center gap-1.5">
                  <Icon name="check" size={14} className="text-vpn-connected" />
                  {t(`${protection.benefits}${n}`)}
                </li>
              ))}
            </ul>
          )}
        </div>
        <Switch on={protectionOn(settings, protection)} label={title} disabled={!settings || busy} onChange={flip} />
      </div>
    </div>
  );
}

// The protection filters page: the kill switch and the three content filters of the record.
export function SecurityScreen({ settings }: { settings: Settings | null }) {
  const { t } = useTranslation("security");
  const change = useChange((message) => `${t("updateFailed")}: ${message}`);
  const [openKey, setOpenKey] = useState<string | null>(null);
  const count = protections.filter((protection) => protectionOn(settings, protection)).length;

  const flip = (protection: Protection, on: boolean) => {
    if (!settings) return;
    const filter = protection.filter;
    void change.run(() => (filter === null ? vpn.setKillSwitch(on) : vpn.setFilters({ ...settings.filters, [filter]: on })));
  };
  const row = (protection: Protection) => (
    <ProtectionRow
      key={protection.key}
      protection={protection}
      settings={settings}
      busy={change.busy}
      open={openKey === protection.key}
      toggleOpen={() => setOpenKey((current) => (current === protection.key ? null : protection.key))}
      flip={(on) => flip(protection, on)}
    />
  );
  return (
    <div data-security className="relative mx-auto flex h-full max-w-[42rem] flex-col gap-5 overflow-y-auto px-6 py-8">
      <div>
        <h1 className="text-2xl font-bold text-primary-500">{t("title")}</h1>
        <div className="mt-1 flex items-center gap-2 text-sm text-faint">
          <span data-protections-on>{t("protectionsOn", { on: count, total: protections.length })}</span>
          <span className="flex gap-1">
            {protections.map((protection) => (
              <span key={protection.key} data-dot={protection.key} data-on={protectionOn(settings, protection)} className={`size-2 rounded-full ${protectionOn(settings, protection) ? "bg-vpn-connected" : "bg-line"}`} />
            ))}
          </span>
        </div>
      </div>
      <ErrorBox text={change.error} />
      <Section title={t("connectionGroup")}>{row(protections[0])}</Section>
      <Section title={t("filtersGroup")}>
        {protections.slice(1).map(row)}
        <div className="flex items-center gap-2 px-4 py-3 text-xs text-faint">
          <Icon name="info" className="shrink-0" />
          {t("filtersNote")}
        </div>
      </Section>
    </div>
  );
}
