import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/icons/Icon";
import { LanguagePicker } from "../shared/i18n/LanguagePicker";
import { WelcomeVideo } from "./WelcomeVideo";

// The sign-in frame: the globe video under a 65 % black layer, the top bar with Back and the
// dark language picker, and a centred column of at most 400 px; the first screen has a header.
export function Frame({ children, onBack, compact }: { children: ReactNode; onBack?: () => void; compact: boolean }) {
  const { t } = useTranslation(["auth", "welcome"]);
  return (
    <div className="dark absolute inset-0 overflow-hidden bg-black text-white" data-signin-frame>
      <WelcomeVideo />
      <div className="absolute inset-0 bg-black/65" />
      <div className="absolute top-4 right-5 left-5 z-10 flex items-center justify-between">
        {onBack ? (
          <button
            type="button"
            aria-label={t("back")}
            onClick={onBack}
            className="qv-press qv-focus flex size-10 items-center justify-center rounded-full border border-white/15 bg-black/40 text-white"
          >
            <Icon name="chevronLeft" size={22} />
          </button>
        ) : (
          <span />
        )}
        <LanguagePicker variant="dark" />
      </div>
      <div className="absolute inset-0 overflow-y-auto">
        <div className="flex min-h-full items-center justify-center px-5 py-20">
          <div className="flex w-full max-w-[400px] flex-col gap-5">
            {!compact && (
              <div className="flex flex-col items-center text-center" data-signin-header>
                <div className="relative flex size-20 items-center justify-center">
                  <div
                    className="pointer-events-none absolute size-48 rounded-full"
                    style={{ background: "radial-gradient(circle, rgba(255,255,255,0.22) 0%, rgba(255,255,255,0) 70%)" }}
                  />
                  <img src="/logo.svg" alt="" width={80} height={80} className="relative size-20" />
                </div>
                <h1 className="mt-4 text-4xl font-bold">{t("welcome:title")}</h1>
                <p className="mt-1.5 text-white/70">{t("welcome:subtitle")}</p>
              </div>
            )}
            {children}
          </div>
        </div>
      </div>
    </div>
  );
}
