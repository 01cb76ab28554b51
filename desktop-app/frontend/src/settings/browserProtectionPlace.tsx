import type { ReactNode } from "react";
import { SafariGuide } from "../browser-protection/BrowserProtectionGuide";
import { SafariSection } from "../browser-protection/BrowserProtectionSection";
import { useSafariState } from "../browser-protection/state";
import { platform } from "../shared/platform";
import type { SafariRowsState } from "../setup/SystemSetup";

// The Safari protection's share of the settings page: the state behind the System setup
// section's Safari rows, the guide those rows open, and the section shown between the Connection
// and App sections. The state is asked on macOS only; nothing shows before its first answer.
export interface SafariPlace {
  rows: SafariRowsState | null;
  guide?: (close: () => void) => ReactNode;
  section: ReactNode;
}

export function useSafariPlace(): SafariPlace {
  const [state, setState] = useSafariState(platform.macos);
  return {
    rows: state,
    guide: (close) => state && <SafariGuide state={state} setState={setState} close={close} />,
    section: <SafariSection state={state} setState={setState} />,
  };
}
