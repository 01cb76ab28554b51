import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { SetupStatus } from "../shared/bridge/types";
import { Icon } from "../shared/icons/Icon";
import { AttentionDot } from "../setup/SystemSetup";
import { useTheme } from "../shared/theme";
import { pages, type Page } from "./pages";

// The settings entry carries a dot while a set-up step needs the user.
export function needsAttention(status: SetupStatus): boolean {
  const permissions = status.permissions;
  if (!permissions) return false;
  const extension = permissions.extension;
  return (!!extension && extension.kind !== "starting") || permissions.vpn_configuration === "refused";
}

export function Sidebar({ current, onSelect, status }: { current: Page; onSelect: (page: Page) => void; status: SetupStatus }) {
  const { t } = useTranslation("sidebar");
  const { theme, toggle } = useTheme();
  const [wide, setWide] = useState(false);
  const attention = needsAttention(status);

  const entry = "relative flex h-11 w-full items-center gap-3 px-[15px] text-sm";
  return (
    <nav
      aria-label="sidebar"
      data-wide={wide}
      onMouseEnter={() => setWide(true)}
      onMouseLeave={() => setWide(false)}
      // Over the page's left edge (its area starts after the narrow bar's width), on the app's
      // colour so the page beneath never shows through the widened bar.
      style={{ background: "linear-gradient(var(--chrome), var(--chrome)) var(--app-bg)" }}
      className={`absolute inset-y-0 left-0 z-40 flex flex-col overflow-hidden border-r border-chrome-line py-3 transition-[width] duration-300 ${
        wide ? "w-[260px] shadow-2xl" : "w-16"
      }`}
    >
      {pages.map(({ page, label, icon }) => {
        const selected = page === current;
        return (
          <button
            key={page}
            type="button"
            aria-label={t(label)}
            aria-current={selected ? "page" : undefined}
            onClick={() => onSelect(page)}
            className={`${entry} ${selected ? "font-semibold text-primary-500" : "font-medium text-nav hover:text-primary-500"}`}
          >
            <span className="relative flex size-8 shrink-0 items-center justify-center">
              <Icon name={icon} size={18} />
              {page === "settings" && attention && (
                <AttentionDot className="absolute top-0.5 right-0.5" />
              )}
            </span>
            {wide && <span className="truncate whitespace-nowrap">{t(label)}</span>}
            {selected && <span className="absolute top-[20%] right-0 h-[60%] w-[3px] rounded-l bg-primary-500" />}
          </button>
        );
      })}
      <div className="flex-1" />
      <button
        type="button"
        aria-label={theme === "dark" ? t("lightMode") : t("darkMode")}
        title={theme === "dark" ? t("lightMode") : t("darkMode")}
        onClick={toggle}
        className={`${entry} font-medium text-nav hover:text-primary-500`}
      >
        <span className="flex size-8 shrink-0 items-center justify-center">
          <Icon name={theme === "dark" ? "sun" : "moon"} size={18} />
        </span>
        {wide && <span className="whitespace-nowrap">{theme === "dark" ? t("lightMode") : t("darkMode")}</span>}
      </button>
    </nav>
  );
}
