import { useTranslation } from "react-i18next";

export interface SplashQuery {
  version: string;
  reopens: boolean;
}

export function splashQuery(query: URLSearchParams): SplashQuery & { lang: string | null } {
  return { version: query.get("version") ?? "", lang: query.get("lang") || null, reopens: query.get("reopens") !== "0" };
}

// The page of the small update window: the whole view drags the window; it sends no command.
export function Splash({ version, reopens }: SplashQuery) {
  const { t } = useTranslation("settings");
  return (
    <div data-qv-drag className="flex h-full flex-col items-center justify-center gap-4 bg-app px-6 text-center text-fg">
      <img src="/logo.svg" alt="" width={56} height={56} draggable={false} />
      <div role="status" className="size-8 animate-spin rounded-full border-4 border-primary-500 border-t-transparent" />
      <p className="font-semibold">{t("updateCheck.updatingTo", { version })}</p>
      {reopens && <p className="text-sm text-muted">{t("updateCheck.updatingNote")}</p>}
    </div>
  );
}
