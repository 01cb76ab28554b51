import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/icons/Icon";
import { useTheme } from "../shared/theme";

// Explains Tessline when Automatic chose it by itself; dismissed for one connection.
export function TesslineCard({ remembered, onDismiss }: { remembered: boolean; onDismiss: () => void }) {
  const { t } = useTranslation("dashboard");
  const { theme } = useTheme();
  const [more, setMore] = useState(false);
  const ok = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    ok.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onDismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDismiss]);

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/30">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="tessline-title"
        data-tessline-card
        className="relative rounded-2xl bg-menu p-5 text-center text-fg shadow-2xl motion-safe:animate-[qv-rise_220ms_ease-out]"
        style={{ width: "min(320px, calc(100vw - 2rem))" }}
      >
        <button type="button" aria-label={t("tesslineCard.close")} title={t("tesslineCard.close")} onClick={onDismiss} className="qv-press absolute top-3 right-3 text-faint">
          <Icon name="x" size={16} />
        </button>
        <img src={theme === "light" ? "/logo-light.png" : "/logo.svg"} alt="" className="mx-auto size-12" />
        <h2 id="tessline-title" className="mt-2 text-lg font-semibold">
          {t("tesslineCard.title")}
        </h2>
        <p className="text-xs font-semibold tracking-wide text-primary-500 uppercase">{t("tesslineCard.chosen")}</p>
        <p className="mt-3 text-sm text-fg-soft">{remembered ? t("tesslineCard.bodyRemembered") : t("tesslineCard.body")}</p>
        {more && <p className="mt-2 text-sm text-fg-soft">{t("tesslineCard.more")}</p>}
        <Icon name="shield" size={40} className="mx-auto mt-3 text-vpn-connected" />
        <div className="mt-4 flex flex-col gap-2">
          <button ref={ok} type="button" onClick={onDismiss} className="qv-cta qv-press rounded-lg bg-primary-500 px-3 py-2 text-sm font-semibold text-white">
            {t("tesslineCard.ok")}
          </button>
          <button type="button" onClick={() => setMore((value) => !value)} className="qv-link text-sm">
            {more ? t("tesslineCard.less") : t("tesslineCard.learnMore")}
          </button>
        </div>
      </div>
    </div>
  );
}
