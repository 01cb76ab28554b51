import { useTranslation } from "react-i18next";
import { LinkButton, Spinner } from "./parts";

export function BrowserWait({ provider, onCancel }: { provider: "google" | "apple"; onCancel: () => void }) {
  const { t } = useTranslation("desktop");
  return (
    <div role="status" className="flex flex-col items-center gap-4 text-center" data-stage="browser" data-provider={provider}>
      <Spinner size={40} className="text-[#FF8A5C]" />
      <p className="text-lg font-semibold">{provider === "google" ? t("browserGoogle") : t("browserApple")}</p>
      <p className="text-sm text-white/70">{t("browserReturn")}</p>
      <div className="w-48">
        <LinkButton label={t("cancel")} onClick={onCancel} />
      </div>
    </div>
  );
}
