import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { app } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import { MessageLayer } from "../messages/MessageLayer";
import { SignInView } from "../signin/SignInView";
import { Header } from "./Header";
import { MainPages } from "./MainPages";
import { useAccount, type AccountError } from "./useAccount";

function useAccountErrorText(error: AccountError): string | null {
  const { t } = useTranslation("welcome");
  if (!error) return null;
  if ("reason" in error) return t(error.reason === "device_removed" ? "deviceRemoved" : "sessionEnded");
  return error.text;
}

// The frame of the main window: header, error banner and a main area that shows nothing while
// the account is unknown, the sign-in screens when signed out and the main pages when signed in;
// the message banner above the main area, its modal over everything.
export function DesktopRoot() {
  const { i18n } = useTranslation();
  const language = i18n.resolvedLanguage ?? "en";
  const { profile, error, readingError } = useAccount(language);
  const accountError = useAccountErrorText(error);
  const [banner, setBanner] = useState<string | null>(null);

  useEffect(() => {
    app.setLanguage(language).catch((failure) => console.warn("language:", errorText(failure)));
  }, [language]);

  return (
    <div className="flex h-full flex-col bg-app text-fg">
      <Header profile={profile} onSignOutFailed={setBanner} />
      {banner !== null && (
        <div
          role="alert"
          onClick={() => setBanner(null)}
          className="w-full border-b border-red-500/40 bg-red-500/10 px-4 py-2 text-sm text-red-700 dark:text-red-300"
        >
          {banner}
        </div>
      )}
      <MessageLayer />
      {profile === undefined ? (
        // A failed reading has no screen of its own: its message shows until a retry succeeds.
        <div className="flex flex-1 items-center justify-center p-6 text-sm text-muted" data-account="unknown">
          {readingError}
        </div>
      ) : profile === null ? (
        <div className="dark relative flex-1 bg-black text-fg" data-account="signed-out">
          <SignInView accountError={accountError} />
        </div>
      ) : (
        <MainPages key={profile.userId} profile={profile} />
      )}
    </div>
  );
}
