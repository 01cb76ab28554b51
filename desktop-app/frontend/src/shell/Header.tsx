import { useState } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import { errorText } from "../shared/bridge/readers";
import { Bell } from "../messages/Bell";
import { Icon, type IconName } from "../shared/icons/Icon";
import { useTheme } from "../shared/theme";
import type { Profile } from "./useAccount";

function HeaderButton(props: { icon: IconName; label: string; title: string; onClick?: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      aria-label={props.label}
      title={props.title}
      disabled={props.disabled}
      onClick={props.onClick}
      className="qv-press flex size-8 items-center justify-center rounded-lg text-faint hover:bg-hover hover:text-fg"
    >
      <Icon name={props.icon} />
    </button>
  );
}

// The 48 px header: a window drag region with room for the system's window buttons on the left.
export function Header({ profile, onSignOutFailed }: { profile: Profile; onSignOutFailed: (text: string) => void }) {
  const { t } = useTranslation(["sidebar", "profile"]);
  const { theme, toggle } = useTheme();
  const [signingOut, setSigningOut] = useState(false);
  const signedIn = !!profile;

  const signOut = () => {
    setSigningOut(true);
    account
      .signOut()
      .catch((failure) => onSignOutFailed(errorText(failure)))
      .finally(() => setSigningOut(false));
  };

  return (
    <header
      data-qv-drag
      className={`flex h-12 shrink-0 select-none items-center justify-end gap-1 border-b border-chrome-line bg-chrome pr-3 pl-[94px] text-fg ${
        signedIn ? "" : "dark"
      }`}
    >
      {signedIn && (
        <HeaderButton icon="signOut" label={t("profile:signOut")} title={profile.email} onClick={signOut} disabled={signingOut} />
      )}
      <Bell />
      {signedIn && (
        <HeaderButton
          icon={theme === "dark" ? "sun" : "moon"}
          label={theme === "dark" ? t("lightMode") : t("darkMode")}
          title={theme === "dark" ? t("lightMode") : t("darkMode")}
          onClick={toggle}
        />
      )}
    </header>
  );
}
