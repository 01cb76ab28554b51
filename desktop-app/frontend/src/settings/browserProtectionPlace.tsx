import type { ReactNode } from "react";
import { BrowserProtectionGuide } from "../browser-protection/BrowserProtectionGuide";
import { BrowserProtectionSection } from "../browser-protection/BrowserProtectionSection";
import { useBrowserProtectionState } from "../browser-protection/state";
import { platform } from "../shared/platform";
import type { BrowserProtectionRowsState } from "../setup/SystemSetup";

// The browser protection's share of the settings page: the state behind the System setup
// section's browser protection rows, the guide those rows open, and the section shown between the Connection
// and App sections. The state is asked on macOS only; nothing shows before its first answer.
export interface BrowserProtectionPlace {
  rows: BrowserProtectionRowsState | null;
  guide?: (close: () => void) => ReactNode;
  section: ReactNode;
}

export function useBrowserProtectionPlace(): BrowserProtectionPlace {
  const [state, setState] = useBrowserProtectionState(platform.macos);
  return {
    rows: state,
    guide: (close) => state && <BrowserProtectionGuide state={state} setState={setState} close={close} />,
    section: <BrowserProtectionSection state={state} setState={setState} />,
  };
}
